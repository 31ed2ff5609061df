# SPDX-License-Identifier: Apache-2.0
"""A plain fixture package found through XAN_PKGS."""
VALUE = 42


def double(x):
    return 2 * x
