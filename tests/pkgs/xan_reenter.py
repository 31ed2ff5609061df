# SPDX-License-Identifier: Apache-2.0
"""Asks the module cache for itself while its own import is under way."""
import xan_native

INNER = xan_native.load("xan_reenter")
