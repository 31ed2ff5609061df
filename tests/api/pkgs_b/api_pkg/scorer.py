# SPDX-License-Identifier: Apache-2.0
"""A module inside a package of the second module directory."""


def where(args):
    return {"module": __name__, "directory": "pkgs_b"}
