# SPDX-License-Identifier: Apache-2.0
"""Helpers of the value tests: an exact rendering of any value a conversion gives."""
import array
import decimal
import math
import sys


def _numpy():
    return sys.modules.get('numpy')


def show(value):
    """One exact line for `value`: every type shows, floats by their bits (any NaN is 'nan'),
    dicts and sets sorted by the rendering of their items."""
    np = _numpy()
    if value is None or type(value) in (bool, int):
        return repr(value)
    if np is not None and isinstance(value, np.ndarray):
        return 'ndarray[%s%s]%s' % (value.dtype.name, list(value.shape), show(value.tolist()))
    if np is not None and isinstance(value, np.generic):
        return '%s(%s)' % (type(value).__name__, show(value.item()))
    kind = type(value).__name__
    if type(value) is float:
        return 'nan' if math.isnan(value) else value.hex()
    if type(value) is decimal.Decimal:
        return 'Decimal(' + str(value) + ')'
    if type(value) in (str, bytes):
        return kind + '(' + ascii(value) + ')'
    if type(value) in (list, tuple):
        return kind + '[' + ', '.join(show(item) for item in value) + ']'
    if type(value) in (set, frozenset):
        return kind + '{' + ', '.join(sorted(show(item) for item in value)) + '}'
    if type(value) is dict:
        return '{' + ', '.join(sorted(show(k) + ': ' + show(v) for k, v in value.items())) + '}'
    if type(value) is array.array:
        return 'array(%r)%s' % (value.typecode, show(value.tolist()))
    return '<%s>' % kind


# ---- Random Python values over the whole of the value mapping, and what each
# must come back as from a trip to Java and back.

_INT_EDGES = [-2**63, -2**63 + 1, -2**31 - 1, -1, 0, 1, 2**31, 2**53 + 1, 2**63 - 1, 2**63, -2**63 - 1,
              2**64, -2**100]
_FLOAT_EDGES = [0.0, -0.0, float('inf'), float('-inf'), float('nan'), 5e-324, -2.2250738585072014e-308,
                1.7976931348623157e+308, 0.1, 1.0]
# array.array typecodes with a Java type ('L' and 'Q' are 64-bit unsigned: none).
_TYPECODES = 'bBhHiIlqfd'
# What each numpy dtype comes back as: its Java type's (unsigned widened, float16 as float32).
_NUMPY_BACK = {'bool': 'bool', 'int8': 'int8', 'uint8': 'int16', 'int16': 'int16', 'uint16': 'int32',
               'int32': 'int32', 'uint32': 'int64', 'int64': 'int64', 'float16': 'float32',
               'float32': 'float32', 'float64': 'float64'}
_TYPECODE_BACK = {'b': 'int8', 'B': 'int16', 'h': 'int16', 'H': 'int32', 'i': 'int32', 'I': 'int64',
                  'l': 'int64', 'q': 'int64', 'f': 'float32', 'd': 'float64'}


class _Random:
    def __init__(self, seed, numpy):
        import random
        self.random = random.Random(seed)
        self.np = _numpy() if numpy else None
        self.made = []

    def chance(self, percent):
        return self.random.randrange(100) < percent

    def integer(self):
        r = self.random
        return r.choice([lambda: r.choice(_INT_EDGES), lambda: r.getrandbits(64) - 2**63,
                         lambda: r.getrandbits(r.randrange(1, 200)) * r.choice([1, -1])])()

    def real(self):
        r = self.random
        import struct
        return r.choice([lambda: r.choice(_FLOAT_EDGES),
                         lambda: struct.unpack('<d', struct.pack('<Q', r.getrandbits(64)))[0],
                         lambda: (r.randrange(4001) - 2000) / 16])()

    def text(self):
        # Code points of every width and lone surrogates, but never a high
        # surrogate before a low one: UTF-16 would make the pair one character.
        r = self.random
        out = []
        for _ in range(r.randrange(9)):
            c = r.choice([lambda: r.randrange(0x20, 0x7f), lambda: r.randrange(32), lambda: r.randrange(0x80, 0x800),
                          lambda: r.randrange(0x10000, 0x110000), lambda: r.randrange(0xD800, 0xE000),
                          lambda: r.randrange(0xE000, 0x10000)])()
            if out and 0xD800 <= ord(out[-1]) < 0xDC00 and 0xDC00 <= c < 0xE000:
                c = 0x41
            out.append(chr(c))
        return ''.join(out)

    def decimal(self):
        r = self.random
        digits = r.getrandbits(r.randrange(1, 120))
        exponent = r.randrange(-2**31 + 100, 2**31 - 100) if self.chance(10) else r.randrange(-40, 41)
        # BigDecimal has no negative zero: a zero keeps its sign off.
        sign = r.choice([0, 1]) if digits else 0
        return decimal.Decimal((sign, tuple(int(d) for d in str(digits)), exponent))

    def key_kind(self):
        r = self.random
        # Floats but NaN (two NaN keys are one in Java) and -0.0 (0.0's key).
        return r.choice([self.integer, self.text, lambda: (lambda f: f if f == f and f != 0 else 0.0)(self.real()),
                         lambda: tuple(self.integer() for _ in range(r.randrange(3))),
                         lambda: frozenset(self.text() for _ in range(r.randrange(3)))])

    def numpy_value(self):
        np, r = self.np, self.random
        dtype = r.choice(list(_NUMPY_BACK))
        info = np.iinfo(dtype) if dtype not in ('bool', 'float16', 'float32', 'float64') else None
        def item():
            if dtype == 'bool':
                return r.choice([True, False])
            if info is not None:
                return r.randrange(int(info.min), int(info.max) + 1)
            return self.real()
        kind = r.randrange(5)
        if kind == 0:
            with np.errstate(over='ignore'):
                return np.array(item(), dtype=dtype)[()]  # a scalar
        if kind == 1:
            return np.uint64(r.getrandbits(64))
        with np.errstate(over='ignore'):
            if kind == 2:
                return np.array([item() for _ in range(r.randrange(6))], dtype=dtype)
            rows, columns = r.randrange(4), r.randrange(4)
            matrix = np.array([[item() for _ in range(columns)] for _ in range(rows)], dtype=dtype)
            matrix = matrix.reshape(rows, columns)
            if kind == 3:
                return np.asfortranarray(matrix)
            return matrix[::-1, ::2] if columns else matrix

    def value(self, depth):
        r = self.random
        if depth > 0 and self.made and self.chance(4):
            return r.choice(self.made)
        choice = r.randrange(100 if depth > 0 else 60)
        if choice < 4: return None
        if choice < 8: return r.choice([True, False])
        if choice < 18: return self.integer()
        if choice < 26: return self.real()
        if choice < 34: return self.text()
        if choice < 37: return bytes(r.getrandbits(8) for _ in range(r.randrange(6)))
        if choice < 39: return bytearray(r.getrandbits(8) for _ in range(r.randrange(6)))
        if choice < 43: return self.decimal()
        if choice < 50:
            code = r.choice(_TYPECODES)
            items = [self.real() for _ in range(r.randrange(6))] if code in 'fd' else []
            if code not in 'fd':
                size = array.array(code).itemsize * 8
                low, high = (-2**(size - 1), 2**(size - 1)) if code.islower() else (0, 2**size)
                items = [r.randrange(low, high) for _ in range(r.randrange(6))]
            return array.array(code, items)
        if choice < 60:
            return self.numpy_value() if self.np is not None else self.integer()
        depth -= 1
        if choice < 72:
            value = [self.value(depth) for _ in range(r.randrange(6))]
        elif choice < 78:
            value = tuple(self.value(depth) for _ in range(r.randrange(6)))
        elif choice < 86:
            kind = self.key_kind()
            items = {kind() for _ in range(r.randrange(6))}
            value = items if self.chance(50) else frozenset(items)
        else:
            kind = self.key_kind()
            value = {kind(): self.value(depth) for _ in range(r.randrange(6))}
        self.made.append(value)
        return value


def random_value(seed, depth, numpy):
    """A random value nested at most `depth` containers deep; numpy values only when `numpy`."""
    return _Random(seed, numpy).value(depth)


def expected(value, numpy, hashed=False):
    """What `value` must come back as from Java: tuples as lists and frozensets as sets (as keys
    and set items tuples and frozensets), bytearrays as bytes, numpy values and array.array by
    their Java type (numpy arrays only when `numpy`, else lists), int8 items as bytes."""
    np = _numpy()
    if value is None or type(value) in (bool, int, float, str, bytes, decimal.Decimal):
        return value
    if type(value) is bytearray:
        return bytes(value)
    if type(value) in (list, tuple):
        items = [expected(item, numpy, hashed) for item in value]
        return tuple(items) if hashed else items
    if type(value) in (set, frozenset):
        items = {expected(item, numpy, True) for item in value}
        return frozenset(items) if hashed else items
    if type(value) is dict:
        return {expected(k, numpy, True): expected(v, numpy) for k, v in value.items()}
    if type(value) is array.array:
        back = _TYPECODE_BACK[value.typecode]
        return _array_back(value.tolist(), back, numpy, 1)
    if np is not None and isinstance(value, np.ndarray):
        if value.ndim == 0:
            return value.item()
        back = _NUMPY_BACK[value.dtype.name]
        return _array_back(value.astype(back).tolist(), back, numpy, value.ndim)
    if np is not None and isinstance(value, np.generic):
        return value.item()
    return '<no mapping for %s>' % type(value).__name__


def _array_back(items, dtype, numpy, ndim):
    if dtype == 'int8':  # a byte[] is bytes
        return bytes(b & 0xff for b in items) if ndim == 1 else [bytes(b & 0xff for b in row) for row in items]
    if not numpy:
        return items
    np = _numpy()
    if ndim == 2 and not items:
        return np.empty((0, 0), dtype=dtype)
    return np.array(items, dtype=dtype)
