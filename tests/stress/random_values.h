// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_TESTS_STRESS_RANDOM_VALUES_H
#define XANPY_TESTS_STRESS_RANDOM_VALUES_H

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace xanstress {

// A Python value to send to Java, as plain data.
struct PyModel {
  enum class Kind {
    none,
    boolean,
    integer,       // fits in 64 bits
    wide_integer,  // beyond 64 bits: `digits`
    real,
    text,        // `text`: code points, lone surrogates allowed
    reals,       // a list of floats
    rows,        // a list of lists of floats, ragged; no rows is the empty list
    mixed_list,  // `reals` with the int `integer` inserted at index `position`
    dict,        // `keys` (text, or an integer: not a str) and `values`, in order
  };
  Kind kind = Kind::none;
  bool flag = false;
  int64_t integer = 0;
  size_t position = 0;
  std::string digits;
  double real = 0;
  std::u32string text;
  std::vector<double> reals;
  std::vector<std::vector<double>> rows;
  std::vector<PyModel> keys;
  std::vector<PyModel> values;
};

// A value to put into a java.util.HashMap for the Java -> Python direction.
struct JavaModel {
  enum class Kind {
    null,
    integer,    // Integer `integer` (32 bits)
    real,       // Double
    text,       // String of the UTF-16 units `text`
    boolean,    // Boolean
    character,  // Character `unit`
    reals,      // double[]
    ints,       // int[] of `integer_items`
    real_rows,  // double[][], a row may be null
    int_rows,   // int[][]
    long_integer,  // kinds no Python value is made for: Long `integer`,
    boxed_reals,   // Double[] of `reals`,
    map,           // a HashMap of `keys` and `values` (`flag`: a subclass of it)
  };
  Kind kind = Kind::null;
  bool flag = false;
  int64_t integer = 0;
  char16_t unit = 0;
  double real = 0;
  std::u16string text;
  std::vector<double> reals;
  std::vector<int32_t> integer_items;
  std::vector<std::optional<std::vector<double>>> real_rows;
  std::vector<std::optional<std::vector<int32_t>>> int_rows;
  std::vector<std::optional<std::u16string>> keys;  // nullopt: the null key
  std::vector<JavaModel> values;
};

// Random values over the whole of each direction's domain, edge values
// favoured: ints over 64 bits (and a few beyond), floats of every class (NaN,
// infinities, -0.0, subnormals, random bit patterns), text with U+0000,
// characters beyond U+FFFF, lone surrogates and each string width, float
// lists, ragged rows, nested dicts. One generator per case, from the case's
// own seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  // A dict for ConvertPydictToJhmap, nested at most `depth` more levels.
  PyModel py_dict(int depth);
  // A map for ConvertJhmapToPydict.
  JavaModel java_map();
  // A double[][] (ragged, a row may be null) for ConvertJdarrToPydarr.
  JavaModel java_matrix();

 private:
  uint64_t bits() { return random_(); }
  size_t below(size_t n) { return static_cast<size_t>(random_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  int64_t integer64();
  int32_t integer32();
  std::string wide_integer();
  double real();
  std::vector<double> reals(size_t most);
  std::u32string code_points(size_t most);
  std::u16string units(size_t most);
  PyModel py_value(int depth);

  std::mt19937_64 random_;
};

// What the Java side must hold for `value` by the value mapping, rendered as
// xan.test.stress.Render renders a Java value.
std::string expected_java(const PyModel& value);

// What the Python side must hold for `map`, rendered as render_python (in the
// round-trip test) renders a Python value: entries left out as the mapping says.
std::string expected_python(const JavaModel& map);

// What ConvertJdarrToPydarr must make of `matrix` (kind real_rows), rendered
// the same way.
std::string expected_python_matrix(const JavaModel& matrix);

// The UTF-16 form of code points: one unit each, two for those beyond U+FFFF.
std::u16string to_utf16(const std::u32string& code_points);

// A map's entries, rendered key -> rendered value, as "{key:value,...}" in
// the order of the rendered keys (both renderers sort so).
std::string render_entries(const std::map<std::string, std::string>& entries);

// Renderings shared with render_python: a Python float and a str's code points.
std::string render_python_float(double value);
std::string render_python_text(const std::u32string& code_points);

// A case's seed from the run's seed and the case's number.
uint64_t case_seed(uint64_t run_seed, uint64_t index);

// The run's seed: $XAN_STRESS_SEED when set (to replay a failed run), else a
// new one each run.
uint64_t run_seed();

}  // namespace xanstress

#endif  // XANPY_TESTS_STRESS_RANDOM_VALUES_H
