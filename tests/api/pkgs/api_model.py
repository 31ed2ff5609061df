# SPDX-License-Identifier: Apache-2.0
"""Functions that the Java API's launcher cases call (tests/api/java/xan/api/ApiMain.java)."""
import platform
import sys
import threading
import time

LIMIT = 3  # not callable
calls = 0


class ModelError(ValueError):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


def describe(args, matrix=None):
    """What Python received: 'type repr' per key, and for the matrix."""
    seen = {key: "%s %r" % (type(value).__name__, value) for key, value in args.items()}
    if matrix is not None:
        seen["<matrix>"] = "%s %r" % (type(matrix).__name__, matrix)
    return seen


def echo(args, matrix=None):
    """The arguments back as they are, the matrix under '<matrix>'."""
    result = dict(args)
    if matrix is not None:
        result["<matrix>"] = matrix
    return result


def python_values(args):
    """One value of every kind that Python hands back."""
    return {
        "true": True, "false": False,
        "int": 7, "negative": -5, "int64_max": 2 ** 63 - 1, "int64_min": -2 ** 63,
        "too_big": 2 ** 64,
        "float": 2.5, "str": "h\u00e9llo \u20ac \U0001F600", "nul": "a\x00b", "empty_str": "",
        "floats": [1.5, -2.25], "empty_list": [], "matrix": [[1.0, 2.0], [3.0]],
        "empty_row": [[]],
        "int_list": [1, 2], "mixed_list": [1.5, 2], "bool_list": [True], "deep": [[[1.0]]],
        "ragged": [[1.0], 2.0],
        "none": None, "tuple": (1, 2), "set": {1}, "bytes": b"x",
        "nested": {"k": 1.5, "z": None, "inner": {"s": "x"}},
        "int_sub": IntSub(3), "float_sub": FloatSub(0.5), "str_sub": StrSub("s"),
        "list_sub": ListSub([4.0]), "dict_sub": DictSub(a=1),
    }


def _check(args):
    raise ModelError("bad input: %d" % args["value"])


def fail(args):
    _check(args)


def fail_chained(args):
    try:
        return {}["missing"]
    except KeyError:
        raise RuntimeError("lookup failed")


def fail_unicode(args):
    raise ValueError("\u00fcn\u00efcode \U0001F600")


def fail_exit(args):
    sys.exit(3)


def returns_list(args):
    return [1.0]


def returns_none(args):
    pass


def huge(args):
    """A float list too long for a small Java heap."""
    return {"big": [0.5] * args["n"]}


def step(args, matrix=None):
    """One call of the threaded case: identifies itself and sums its input."""
    total = float(args["x"]) + sum(sum(row) for row in (matrix or []))
    return {"thread": args["thread"], "i": args["i"], "sum": total,
            "tag": "t%d-%d" % (args["thread"], args["i"])}


def count(args):
    """Calls made to this module object so far, this one included."""
    global calls
    calls += 1
    return {"calls": calls}


# ---- for invoke(): one value in, one value out


def describe_value(value):
    """'type repr' of one positional argument."""
    return "%s %r" % (type(value).__name__, value)


def echo_value(value):
    return value


def positional(*args):
    """How many positional arguments arrived, and their types."""
    return " ".join(type(arg).__name__ for arg in args)


def identities(*args):
    """For each argument after the first: 'same' when it is the first's object (or holds it
    as its only item), else 'other'."""
    first = args[0]
    def held(value):
        inner = list(value.values()) if isinstance(value, dict) else list(value)
        return len(inner) == 1 and inner[0] is first
    return " ".join("same" if arg is first or held(arg) else "other" for arg in args[1:])


def returns_object():
    return object()


def key_order(args):
    return {"keys": ",".join(args.keys())}


def version():
    return platform.python_version()


def sys_path():
    return "\n".join(sys.path)


def thread_id():
    return threading.get_ident()


def recurse(depth):
    """Recursion `depth` frames deep; the limit is raised to allow it."""
    sys.setrecursionlimit(max(sys.getrecursionlimit(), depth + 100))

    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)

    return down(depth)


def slow(args):
    """Sleeps args['seconds'] (releasing the lock), then reports when it ended."""
    time.sleep(args["seconds"])
    return {"ended": time.time()}


class Target:
    """A callable whose references the handle cases count."""

    def __call__(self, args):
        return {"ok": True}


target = Target()


def target_references():
    return sys.getrefcount(target)


# ---- for the value table (tests/api/java/xan/api/ValueTable.java)


def show_value(value):
    """The exact rendering of a value as it arrived: every type shows."""
    import xan_values
    return xan_values.show(value)


def show_values(*values):
    """show_value of each argument, in a list."""
    return [show_value(value) for value in values]


def show_args(args):
    """show_value of call()'s argument, under 'shown'."""
    return {"shown": show_value(args)}


def python_value(expression):
    """The value of a Python expression; array, collections, decimal (and numpy when the
    expression names it) are imported for it."""
    import array
    import collections
    import decimal
    names = {"array": array, "collections": collections, "decimal": decimal}
    if "numpy" in expression:
        import numpy
        names["numpy"] = numpy
    return eval(expression, names)


def imports(name):
    """Whether the module `name` can be imported here."""
    import importlib.util
    return importlib.util.find_spec(name) is not None


def int_keys(args):
    return {"a": 1, 2: "b"}


def venv_facts():
    """What a plain python says about where it runs, and where numpy came from."""
    import numpy
    return {"prefix": sys.prefix, "executable": sys.executable,
            "site": [path for path in sys.path if path.endswith("site-packages")],
            "numpy": numpy.__file__}


def venv_facts_text():
    return repr(venv_facts())


# Calls asleep at once (nap), for the cases of calls that overlap.
_counting = threading.Lock()
_asleep = [0, 0]  # now, most


def nap(seconds):
    with _counting:
        _asleep[0] += 1
        _asleep[1] = max(_asleep[1], _asleep[0])
    time.sleep(seconds)
    with _counting:
        _asleep[0] -= 1
    return True


def most_asleep():
    """The most calls of nap() asleep at once since the last call of this."""
    most = _asleep[1]
    _asleep[1] = 0
    return most


class _Empties:
    """A number whose conversion empties the list `target` (for a list that changes size)."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.clear()
        return 1.0


def _emptied_row():
    row = [0.5] * 600
    row.append(_Empties(row))
    row.extend([0.5] * 10)
    return [row]


def _emptied_rows():
    rows = []
    rows.append([1.0, _Empties(rows)])
    rows.append([2.0])
    return rows


def _long_ints():
    ints = list(range(-500, 500))
    ints[800] = True
    ints[900] = 2 ** 40
    return ints


class _Rewrites:
    """A number whose conversion rewrites an item of a later row first."""

    def __init__(self, rows):
        self.rows = rows

    def __float__(self):
        self.rows[600][3] = -1.0
        return 2.5


def _big_rows(kind):
    """1100 rows of 512 numbers (row 9 of 40000, row 7 a tuple): r * 1000 + c * 0.5, or
    r * 1000 + c as ints; enough numbers to be read on several threads. "mixed" has items
    that need Python (one that rewrites row 600 when it converts), "text" a str at [500][7]."""
    step = 1 if kind == "ints" else 0.5
    rows = [[r * 1000 + c * step for c in range(40000 if r == 9 else 512)] for r in range(1100)]
    rows[7] = tuple(rows[7])
    if kind == "mixed":
        rows[200][5] = _Rewrites(rows)
        rows[300][100] = True
    elif kind == "text":
        rows[500][7] = "x"
    return rows


class _RewritesLater:
    """A number whose conversion rewrites item 200000 of its list first."""

    def __init__(self, items):
        self.items = items

    def __float__(self):
        self.items[200000] = -1.0
        return 2.5


def _big_flat(kind):
    """300000 floats i * 0.5; "mixed" with True at 150000 and, at 100000, a number that
    rewrites item 200000 when it converts; "text" with a str at 250000."""
    items = [i * 0.5 for i in range(300000)]
    if kind == "mixed":
        items[100000] = _RewritesLater(items)
        items[150000] = True
    elif kind == "text":
        items[250000] = "x"
    return items


def results(name):
    """Results for PythonFunction.returning, made in Python (numpy's only where asked)."""
    made = {
        # Rows longer than a few KiB, with items that do not convert without Python between
        # others that do.
        "long-mixed": lambda: ([i * 0.5 for i in range(600)] + [True, 2 ** 70]
                               + [i * 0.5 for i in range(600, 1200)]),
        "long-rows": lambda: [[0.5] * 700, [0.5] * 650 + ["x"] + [0.5] * 49],
        "long-ints": _long_ints,
        "emptied-row": _emptied_row,
        "emptied-rows": _emptied_rows,
        "big-rows": lambda: _big_rows("floats"),
        "big-rows-ints": lambda: _big_rows("ints"),
        "big-rows-mixed": lambda: _big_rows("mixed"),
        "big-rows-text": lambda: _big_rows("text"),
        "big-flat": lambda: _big_flat("floats"),
        "big-flat-mixed": lambda: _big_flat("mixed"),
        "big-flat-text": lambda: _big_flat("text"),
        "floats": lambda: [1.5, 2, True],
        "rows": lambda: [[1.0, 2.0], (3, 4.5)],
        "ragged": lambda: [[1.0], [], None, [2.0, 3.0]],
        "ints": lambda: (1, -2, 2 ** 40),
        "none": lambda: None,
        "text-item": lambda: [[1.0, "2"]],
        "float-for-int": lambda: [1, 2.5],
        "too-big-for-int": lambda: [2 ** 31],
        "flat-for-matrix": lambda: [1.0, 2.0],
        "dict": lambda: {"a": 1.0},
        "complex-item": lambda: [1j],
    }
    if name in made:
        return made[name]()
    import numpy
    return {
        "ndarray": lambda: numpy.arange(6, dtype=numpy.int32).reshape(2, 3),
        "ndarray-row": lambda: numpy.array([0.5, 1.5], dtype=numpy.float32),
        "ndarray-rows": lambda: [numpy.array([1, 2]), [3, 4]],
        "strided": lambda: numpy.arange(12.0).reshape(3, 4)[:, ::2],
        "ndarray-3d": lambda: numpy.zeros((2, 2, 2)),
        "ndarray-float-for-long": lambda: numpy.zeros(3),
    }[name]()


def matrix_sum(matrix):
    """The type, shape and sum of a matrix argument."""
    return [type(matrix).__name__, list(matrix.shape), float(matrix.sum())]
