# SPDX-License-Identifier: Apache-2.0
"""A module of the first of several module directories."""


def where(args):
    return {"module": __name__, "directory": "pkgs_a"}
