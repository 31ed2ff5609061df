# SPDX-License-Identifier: Apache-2.0
"""A package of the second of several module directories."""
