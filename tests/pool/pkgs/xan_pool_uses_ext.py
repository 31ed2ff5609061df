# SPDX-License-Identifier: Apache-2.0
"""A pure-Python module that needs an extension module with single-phase
initialisation (xan_ext), which no sub-interpreter can load."""
import xan_ext

ANSWER = xan_ext.answer()
