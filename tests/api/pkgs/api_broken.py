# SPDX-License-Identifier: Apache-2.0
"""Fails while it is imported."""
raise RuntimeError("api_broken cannot load")
