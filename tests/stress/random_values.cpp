// SPDX-License-Identifier: Apache-2.0
#include "stress/random_values.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace xanstress {
namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

uint64_t bits_of(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double from_bits(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xf];
  return text;
}

// Code points from UTF-16 units as Python's "surrogatepass" decoding gives
// them: a high surrogate followed by a low one is one code point; any other
// surrogate stands for itself.
std::u32string from_utf16(const std::u16string& units) {
  std::u32string code_points;
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      code_points.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      code_points.push_back(unit);
    }
  }
  return code_points;
}

template <typename T, typename Render>
std::string render_items(const std::vector<T>& items, Render render) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += render(items[i]);
  }
  return out + ']';
}

std::string java_real(double value) {
  return std::isnan(value) ? "Dnan" : "D" + hex(bits_of(value), 16);
}

std::string java_text(const std::u32string& code_points) {
  std::string out = "S\"";
  for (char16_t unit : to_utf16(code_points)) out += hex(unit, 4);
  return out + '"';
}

std::string java_reals(const std::vector<double>& reals) { return "D" + render_items(reals, java_real); }

std::string python_integer(int64_t value) { return "i" + std::to_string(value); }

// The Python rendering of a map value, or nullopt for a kind that is left out.
std::optional<std::string> python_value(const JavaModel& value) {
  using Kind = JavaModel::Kind;
  auto row = [](const auto& items, auto render) {
    return items ? render_items(*items, render) : std::string("n");
  };
  switch (value.kind) {
    case Kind::null: return "n";
    case Kind::integer: return python_integer(value.integer);
    case Kind::real: return render_python_float(value.real);
    case Kind::text: return render_python_text(from_utf16(value.text));
    case Kind::boolean: return value.flag ? "b1" : "b0";
    case Kind::character: return python_integer(value.unit);  // the code unit, not a str
    case Kind::reals: return render_items(value.reals, render_python_float);
    case Kind::ints: return render_items(value.integer_items, python_integer);
    case Kind::real_rows:
      return render_items(value.real_rows, [&](const auto& r) { return row(r, render_python_float); });
    case Kind::int_rows:
      return render_items(value.int_rows, [&](const auto& r) { return row(r, python_integer); });
    case Kind::long_integer:
    case Kind::boxed_reals:
    case Kind::map: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::u16string to_utf16(const std::u32string& code_points) {
  std::u16string units;
  for (char32_t c : code_points) {
    if (c > 0xFFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

std::string render_entries(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ',';
    out += key + ':' + value;
  }
  return out + '}';
}

std::string render_python_float(double value) {
  return std::isnan(value) ? "fnan" : "f" + hex(bits_of(value), 16);
}

std::string render_python_text(const std::u32string& code_points) {
  std::string out = "s\"";
  for (char32_t c : code_points) out += hex(c, 6);
  return out + '"';
}

int64_t Generator::integer64() {
  static const int64_t kEdges[] = {std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::min() + 1,
                                   -(int64_t{1} << 53) - 1,
                                   -(int64_t{1} << 32),
                                   kInt32Min - 1,
                                   kInt32Min,
                                   -1,
                                   0,
                                   1,
                                   kInt32Max,
                                   kInt32Max + 1,
                                   int64_t{1} << 32,
                                   (int64_t{1} << 53) + 1,
                                   std::numeric_limits<int64_t>::max() - 1,
                                   std::numeric_limits<int64_t>::max()};
  switch (below(3)) {
    case 0: return kEdges[below(std::size(kEdges))];
    case 1: return static_cast<int64_t>(bits());
    default: {  // every magnitude equally often
      const uint64_t magnitude = bits() >> below(64);
      return static_cast<int64_t>(chance(50) ? 0 - magnitude : magnitude);
    }
  }
}

int32_t Generator::integer32() {
  static const int32_t kEdges[] = {static_cast<int32_t>(kInt32Min), -65536, -1, 0, 1, 65535,
                                   static_cast<int32_t>(kInt32Max)};
  if (chance(30)) return kEdges[below(std::size(kEdges))];
  const uint32_t magnitude = static_cast<uint32_t>(bits()) >> below(32);
  return static_cast<int32_t>(chance(50) ? 0 - magnitude : magnitude);
}

std::string Generator::wide_integer() {
  static const char* const kEdges[] = {"9223372036854775808", "-9223372036854775809",
                                       "18446744073709551615", "18446744073709551616",
                                       "-18446744073709551616",
                                       "170141183460469231731687303715884105728"};
  if (chance(50)) return kEdges[below(std::size(kEdges))];
  // 20 to 40 digits, the first not 0: at least 10**19, beyond 2**63.
  std::string digits = chance(50) ? "-" : "";
  digits += static_cast<char>('1' + below(9));
  for (size_t n = 19 + below(21); n > 0; --n) digits += static_cast<char>('0' + below(10));
  return digits;
}

double Generator::real() {
  static const uint64_t kEdges[] = {
      0x0000000000000000,  // 0.0
      0x8000000000000000,  // -0.0
      0x7ff0000000000000,  // inf
      0xfff0000000000000,  // -inf
      0x7ff8000000000000,  // NaN (Python's and Java's)
      0xfff8000000000000,  // NaN, sign set
      0x7ff0000000000001,  // signalling NaN
      0x7ff4000000000000,  // signalling NaN, other payload
      0x7fffffffffffffff,  // NaN, every payload bit
      0x0000000000000001,  // smallest subnormal
      0x800fffffffffffff,  // largest subnormal, negative
      0x0010000000000000,  // smallest normal
      0x7fefffffffffffff,  // largest finite
      0x3ff0000000000000,  // 1.0
      0x3fb999999999999a,  // 0.1
  };
  switch (below(3)) {
    case 0: return from_bits(kEdges[below(std::size(kEdges))]);
    case 1: return from_bits(bits());
    default: return (static_cast<double>(below(4001)) - 2000) / 16;
  }
}

std::vector<double> Generator::reals(size_t most) {
  std::vector<double> items(below(most + 1));
  for (double& item : items) item = real();
  return items;
}

std::u32string Generator::code_points(size_t most) {
  // The widest kind of character in this text decides how Python stores it
  // (1, 2 or 4 bytes per code point), so each width gets its share.
  const size_t kinds = 3 + 3 * below(3);  // 3: Latin-1 only, 6: BMP, 9: beyond
  std::u32string text;
  for (size_t n = below(most + 1); n > 0; --n) {
    switch (below(kinds)) {
      case 0: text.push_back(static_cast<char32_t>(0x20 + below(95))); break;
      case 1: text.push_back(chance(50) ? 0 : static_cast<char32_t>(below(32))); break;
      case 2: text.push_back(static_cast<char32_t>(0x80 + below(128))); break;
      case 3: {
        static const char32_t kSpecial[] = {0xFEFF, 0xFFFE, 0xFFFF, 0x100, 0xD7FF, 0xE000};
        text.push_back(chance(30) ? kSpecial[below(std::size(kSpecial))]
                                  : static_cast<char32_t>(0x100 + below(0xD700)));
        break;
      }
      case 4: text.push_back(static_cast<char32_t>(0xD800 + below(0x400))); break;  // lone high
      case 5: text.push_back(static_cast<char32_t>(0xDC00 + below(0x400))); break;  // lone low
      default: text.push_back(static_cast<char32_t>(0x10000 + below(0x100000))); break;
    }
  }
  return text;
}

std::u16string Generator::units(size_t most) { return to_utf16(code_points(most)); }

PyModel Generator::py_value(int depth) {
  using Kind = PyModel::Kind;
  PyModel value;
  const size_t choice = below(depth > 0 ? 100 : 93);
  if (choice < 5) {
    value.kind = Kind::none;
  } else if (choice < 13) {
    value.kind = Kind::boolean;
    value.flag = chance(50);
  } else if (choice < 33) {
    value.kind = Kind::integer;
    value.integer = integer64();
  } else if (choice < 37) {
    value.kind = Kind::wide_integer;
    value.digits = wide_integer();
  } else if (choice < 57) {
    value.kind = Kind::real;
    value.real = real();
  } else if (choice < 72) {
    value.kind = Kind::text;
    value.text = code_points(8);
  } else if (choice < 82) {
    value.kind = Kind::reals;
    value.reals = reals(6);
  } else if (choice < 90) {
    value.kind = Kind::rows;
    value.rows.resize(below(5));
    for (auto& row : value.rows) row = reals(4);
  } else if (choice < 93) {
    value.kind = Kind::mixed_list;
    value.reals = reals(4);
    value.integer = integer64();
    value.position = below(value.reals.size() + 1);
  } else {
    return py_dict(depth - 1);
  }
  return value;
}

PyModel Generator::py_dict(int depth) {
  using Kind = PyModel::Kind;
  PyModel dict;
  dict.kind = Kind::dict;
  for (size_t n = below(7); n > 0; --n) {
    PyModel key;
    if (chance(5)) {
      key.kind = Kind::integer;  // not a str: the entry is left out
      key.integer = integer64();
    } else {
      key.kind = Kind::text;
      key.text = code_points(6);
      if (chance(10) && !dict.keys.empty()) {
        // An earlier key with its characters beyond U+FFFF split into
        // surrogate code points: another str, but the same Java String.
        const PyModel& earlier = dict.keys[below(dict.keys.size())];
        if (earlier.kind == Kind::text) {
          key.text.clear();
          for (char16_t unit : to_utf16(earlier.text)) key.text.push_back(unit);
        }
      }
    }
    // Keys that Python finds equal would share one dict entry: not wanted here.
    bool seen = false;
    for (const PyModel& other : dict.keys) {
      seen = seen || (other.kind == key.kind && other.text == key.text && other.integer == key.integer);
    }
    if (seen) continue;
    dict.keys.push_back(std::move(key));
    dict.values.push_back(py_value(depth));
  }
  return dict;
}

JavaModel Generator::java_map() {
  using Kind = JavaModel::Kind;
  JavaModel map;
  map.kind = Kind::map;
  map.flag = chance(50);  // a plain HashMap and a subclass are walked differently
  for (size_t n = below(9); n > 0; --n) {
    if (chance(5)) {
      map.keys.push_back(std::nullopt);  // the null key
    } else if (chance(5) && !map.keys.empty()) {
      map.keys.push_back(map.keys[below(map.keys.size())]);  // put again: replaces
    } else {
      map.keys.push_back(units(6));
    }
    JavaModel value;
    const size_t choice = below(100);
    if (choice < 6) {
      value.kind = Kind::null;
    } else if (choice < 21) {
      value.kind = Kind::integer;
      value.integer = integer32();
    } else if (choice < 36) {
      value.kind = Kind::real;
      value.real = real();
    } else if (choice < 51) {
      value.kind = Kind::text;
      value.text = units(8);
    } else if (choice < 59) {
      value.kind = Kind::boolean;
      value.flag = chance(50);
    } else if (choice < 67) {
      value.kind = Kind::character;
      static const char16_t kEdges[] = {0, 0x7F, 0x80, 0xD800, 0xDFFF, 0xFEFF, 0xFFFF};
      value.unit = chance(50) ? static_cast<char16_t>(bits()) : kEdges[below(std::size(kEdges))];
    } else if (choice < 75) {
      value.kind = Kind::reals;
      value.reals = reals(6);
    } else if (choice < 83) {
      value.kind = Kind::ints;
      value.integer_items.resize(below(7));
      for (int32_t& item : value.integer_items) item = integer32();
    } else if (choice < 89) {
      value = java_matrix();
    } else if (choice < 95) {
      value.kind = Kind::int_rows;
      value.int_rows.resize(below(5));
      for (auto& row : value.int_rows) {
        if (chance(15)) continue;
        row.emplace(below(5));
        for (int32_t& item : *row) item = integer32();
      }
    } else if (choice < 97) {
      value.kind = Kind::long_integer;
      value.integer = integer64();
    } else if (choice < 99) {
      value.kind = Kind::boxed_reals;
      value.reals = reals(3);
    } else {
      value.kind = Kind::map;
      value.keys.push_back(units(3));
      value.values.emplace_back();  // null
    }
    map.values.push_back(std::move(value));
  }
  return map;
}

JavaModel Generator::java_matrix() {
  JavaModel matrix;
  matrix.kind = JavaModel::Kind::real_rows;
  matrix.real_rows.resize(below(5));
  for (auto& row : matrix.real_rows) row = chance(15) ? std::nullopt : std::optional(reals(4));
  return matrix;
}

std::string expected_java(const PyModel& value) {
  using Kind = PyModel::Kind;
  switch (value.kind) {
    case Kind::none: return "n";
    case Kind::boolean: return value.flag ? "B1" : "B0";
    case Kind::integer: return "L" + std::to_string(value.integer);
    case Kind::wide_integer: return "n";  // no Long holds it
    case Kind::real: return java_real(value.real);
    case Kind::text: return java_text(value.text);
    case Kind::reals: return java_reals(value.reals);
    case Kind::rows:  // only the first item decides: no rows is an empty float list
      return value.rows.empty() ? "D[]" : "DD" + render_items(value.rows, java_reals);
    case Kind::mixed_list: return "n";  // an int is not a float
    case Kind::dict: {
      std::map<std::string, std::string> entries;
      for (size_t i = 0; i < value.keys.size(); ++i) {
        // Later entries replace earlier ones with the same Java key.
        if (value.keys[i].kind == Kind::text) {
          entries[java_text(value.keys[i].text)] = expected_java(value.values[i]);
        }
      }
      return render_entries(entries);
    }
  }
  return "<unknown kind>";
}

std::string expected_python(const JavaModel& map) {
  // HashMap.put semantics first: a later put of an equal key replaces the value.
  std::map<std::u16string, const JavaModel*> stored;
  for (size_t i = 0; i < map.keys.size(); ++i) {
    if (map.keys[i]) stored[*map.keys[i]] = &map.values[i];  // the null key is skipped
  }
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : stored) {
    if (std::optional<std::string> rendered = python_value(*value)) {
      entries[render_python_text(from_utf16(key))] = *rendered;
    }
  }
  return render_entries(entries);
}

std::string expected_python_matrix(const JavaModel& matrix) {
  return python_value(matrix).value_or("<not a matrix>");
}

uint64_t case_seed(uint64_t run_seed, uint64_t index) {
  // splitmix64 of the pair: neighbouring cases get unrelated streams.
  uint64_t z = run_seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t run_seed() {
  if (const char* text = std::getenv("XAN_STRESS_SEED")) return std::strtoull(text, nullptr, 0);
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace xanstress
