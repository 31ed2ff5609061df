# SPDX-License-Identifier: Apache-2.0
"""The consumer's model: what a Maven-built application calls."""


def greet(args):
    name = args["name"]
    return {"greeting": "hello, " + name, "letters": len(name), "half": args["x"] / 2}
