// SPDX-License-Identifier: Apache-2.0
// Every bad input of the host and both conversions, with its documented result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "faults/faults_test.h"
#include "support/child_process.h"
#include "xanpy.h"

namespace faults {
namespace {

using namespace std::string_literals;

// Which library call a row makes, and what its input is.
enum class Call {
  jhmap,         // ConvertJhmapToPydict of Inputs.make(input)
  jdarr,         // ConvertJdarrToPydarr of Inputs.make(input)
  pydict,        // ConvertPydictToJhmap of the Python expression `input`
  pydict_chain,  // the same, shown as Arrived.chain along 'k'
  module,        // create_py_module(input)
};

struct BadInput {
  const char* what;
  Call call;
  std::string input;
  // Java -> Python: ascii() of the result, or the Python error it sets.
  // Python -> Java: Arrived's text of the map. Modules: "module <name>", or
  // "null; printed <the error's last line>".
  std::string expected;
};

// clang-format off
const std::vector<BadInput> kBadInputs = {
    // Java -> Python: nulls and wrong types.
    {"null map", Call::jhmap, "null", "TypeError: ConvertJhmapToPydict: the map is null"},
    {"a TreeMap as the map", Call::jhmap, "TreeMap",
     "TypeError: ConvertJhmapToPydict: the map is not a java.util.HashMap"},
    {"a String as the map", Call::jhmap, "String",
     "TypeError: ConvertJhmapToPydict: the map is not a java.util.HashMap"},
    {"a double[][] as the map", Call::jhmap, "double[][]",
     "TypeError: ConvertJhmapToPydict: the map is not a java.util.HashMap"},
    {"null array", Call::jdarr, "null", "TypeError: ConvertJdarrToPydarr: the array is null"},
    {"an int[][] as the array", Call::jdarr, "int[][]",
     "TypeError: ConvertJdarrToPydarr: the array is not a double[][]"},
    {"a Double[][] as the array", Call::jdarr, "Double[][]",
     "TypeError: ConvertJdarrToPydarr: the array is not a double[][]"},
    {"an Object[] of double[] as the array", Call::jdarr, "Object[] of double[]",
     "TypeError: ConvertJdarrToPydarr: the array is not a double[][]"},
    {"a double[] as the array", Call::jdarr, "double[]",
     "TypeError: ConvertJdarrToPydarr: the array is not a double[][]"},
    {"a HashMap as the array", Call::jdarr, "HashMap",
     "TypeError: ConvertJdarrToPydarr: the array is not a double[][]"},
    {"null rows", Call::jdarr, "null rows", "[None, [1.5], None]"},
    {"no rows", Call::jdarr, "no rows", "[]"},
    {"null rows inside a map", Call::jhmap, "null rows as a value",
     "{'m': [None, [1.0]], 'n': [None]}"},
    {"null and non-String keys", Call::jhmap, "null and non-String keys", "{'ok': 5}"},
    {"null values", Call::jhmap, "null values", "{'a': None, 'b': None}"},
    {"unsupported classes", Call::jhmap, "unsupported classes", "{'ok': 1}"},
    // Broken text: lone and reversed surrogates, U+0000, a leading U+FEFF.
    {"lone surrogates to Python", Call::jhmap, "lone surrogates",
     R"({'\ud800': '\udc00', '\x00': '\ufeff\x00', 'x\udbff': '\udfff\ud800'})"},
    {"a map changed during the walk", Call::jhmap, "changed during the walk",
     "RuntimeError: java.util.ConcurrentModificationException"},

    // Python -> Java.
    {"None as the dict", Call::pydict, "None", "{}"},
    {"a list of pairs as the dict", Call::pydict, "[('k', 1)]", "{}"},
    {"an int as the dict", Call::pydict, "5", "{}"},
    {"a str as the dict", Call::pydict, "'k'", "{}"},
    {"keys that are not strs", Call::pydict,
     "{1: 'a', (1, 2): 'b', None: 'c', b'k': 'd', 2.5: 'e', frozenset(): 'f', 'ok': 1}", "{ok=1L}"},
    {"lone surrogates to Java", Call::pydict, R"({'\ud800': '\udc00', 'x\udbff': '\udfff\ud800'})",
     R"({x\udbff="\udfff\ud800", \ud800="\udc00"})"},
    {"ints outside 64 bits", Call::pydict,
     "{'a': 2**63, 'b': -2**63 - 1, 'c': 10**100, 'd': -2**63, 'e': Int(2**64)}",
     "{a=null, b=null, c=null, d=-9223372036854775808L, e=null}"},
    {"values without a Java form", Call::pydict,
     "{'n': None, 't': (1,), 's': {1}, 'b': b'x', 'c': 1j, 'o': object(), 'r': range(3)}",
     "{b=null, c=null, n=null, o=null, r=null, s=null, t=null}"},
    {"lists that fit no shape", Call::pydict,
     "{'a': [1, 2], 'b': [1.5, None], 'c': [[1.0], 2.0], 'd': [[[1.0]]], 'e': [True]}",
     "{a=null, b=null, c=null, d=null, e=null}"},
    {"a dict that holds itself", Call::pydict, "selfish", "{a=1L, self=null}"},
    {"a cycle through a nested dict", Call::pydict, "ring", "{n=1L, next={back=null}}"},
    {"very deep nesting", Call::pydict_chain, "nest(100000)", "maps=1001 end=null"},

    // The module loader.
    {"a module that is not there", Call::module, "xan_no_such_module",
     "null; printed ModuleNotFoundError: No module named 'xan_no_such_module'"},
    {"a module that raises while imported", Call::module, "xan_raises",
     "null; printed ValueError: xan_raises refuses to load"},
    {"a dotted name below a module", Call::module, "json.nope",
     "null; printed ModuleNotFoundError: No module named 'json.nope'"},
    {"a relative name", Call::module, ".",
     "null; printed ModuleNotFoundError: No module named '.'"},
    {"the empty name", Call::module, "", "null; printed ValueError: Empty module name"},
    {"a zero byte alone", Call::module, "\0"s, "null; printed ValueError: Empty module name"},
    // The import sees the name up to its zero byte.
    {"a zero byte after a name", Call::module, "json\0tail"s, "module json"},
    {"bytes that are not UTF-8", Call::module, "\xff",
     "null; printed UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: "
     "invalid start byte"},
};
// clang-format on

class BadInputs : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    run_python(R"(
class Int(int):
    pass
selfish = {'a': 1}
selfish['self'] = selfish
ring = {'n': 1}
ring['next'] = {'back': ring}
def nest(depth):
    d = {}
    for _ in range(depth):
        d = {'k': d}
    return d
)");
  }
  void TearDown() override {
    run_python("selfish.clear(); ring.clear()");
    FaultsTest::TearDown();
  }

  std::string outcome(const BadInput& row) {
    switch (row.call) {
      case Call::jhmap:
      case Call::jdarr: {
        Ref java_input = input(row.input.c_str());
        PyRef result =
            row.call == Call::jhmap ? to_dict(java_input.get()) : to_list(java_input.get());
        // The documented errors are this call's result: taken, so that none is left.
        return result ? ascii(result.get()) : take_python_error();
      }
      case Call::pydict:
      case Call::pydict_chain: {
        PyRef dict = eval(row.input);
        if (!dict) return "<bad expression>";
        Ref map = to_map(dict.get());
        if (!map) return "null";
        if (row.call == Call::pydict) return describe(map.get());
        Ref key = java_string("k");
        auto text = xanpy::LocalRef<jstring>(
            env_, static_cast<jstring>(
                      call_static("xan/test/tojava/Arrived", "chain",
                                  "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/String;",
                                  map.get(), key.get())
                          .release()));
        const char* utf = text ? env_->GetStringUTFChars(text.get(), nullptr) : nullptr;
        const std::string chain = utf != nullptr ? utf : "<chain failed>";
        if (utf != nullptr) env_->ReleaseStringUTFChars(text.get(), utf);
        return chain;
      }
      case Call::module:
        return module_outcome(row.input);
    }
    return "<unknown call>";
  }

  // The module's __name__, or null and the last line the failed import printed.
  std::string module_outcome(const std::string& name) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PyObject* module = create_py_module(name);  // borrowed
    PyObject* error = PyErr_Occurred();         // checked after the row
    if (error == nullptr) PyRun_SimpleString("import sys; sys.stderr.flush()");
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (module != nullptr) {
      PyRef module_name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
      return module_name ? "module " + escaped(module_name.get()) : take_python_error();
    }
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return "null; printed " + err.substr(err.rfind('\n') + 1);
  }
};

TEST_F(BadInputs, EachGivesItsDocumentedResultAndLeavesNothingPending) {
  for (const BadInput& row : kBadInputs) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outcome(row), row.expected);
    if (PyErr_Occurred() != nullptr) {
      ADD_FAILURE() << "a Python error was left set: " << take_python_error();
    }
    xantest::expect_jni_clean(env_);
  }
}

// A module whose import raises SystemExit fails like any other import: the
// process, a Java service, goes on. Run in a child of this executable, which
// would otherwise be the process that exits.
TEST_F(BadInputs, AnImportRaisingSystemExitFailsLikeAnyOther) {
  if (std::getenv("XAN_FAULTS_CHILD") == nullptr) {
    const xantest::ChildResult child = xantest::run_this_case({{"XAN_FAULTS_CHILD", "1"}});
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    return;
  }
  // A finder that answers the import of xan_exits with sys.exit(3).
  run_python(R"(
import sys
class ExitingFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == 'xan_exits':
            sys.exit(3)
        return None
sys.meta_path.insert(0, ExitingFinder)
)");
  EXPECT_EQ(module_outcome("xan_exits"), "null; printed SystemExit: 3");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  run_python("sys.meta_path.remove(ExitingFinder)");
}

}  // namespace
}  // namespace faults
