# SPDX-License-Identifier: Apache-2.0
"""What the consumer programs call."""
import sys


def describe(caller):
    return "describe: %s on CPython %d.%d" % ((caller,) + tuple(sys.version_info[:2]))


def score(args):
    return {
        "caller": args["caller"],
        "total": float(sum(args["values"])),
        "python": "%d.%d" % tuple(sys.version_info[:2]),
    }
