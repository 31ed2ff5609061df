# SPDX-License-Identifier: Apache-2.0
"""Fails while it is imported."""
raise ValueError("xan_raises refuses to load")
