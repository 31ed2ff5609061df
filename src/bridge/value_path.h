// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_BRIDGE_VALUE_PATH_H
#define XANPY_BRIDGE_VALUE_PATH_H

// Where a value sat, for the messages of a failed conversion:
// "args['rows'][3]", "result<key 2>". Made only when a conversion fails; the
// calling thread holds the interpreter lock.
#include <Python.h>

#include <string>
#include <vector>

namespace xanpy {

// One step down from a container.
struct PathStep {
  enum class Kind {
    index,  // item `index` of a list, tuple or array: [3]
    value,  // the value under `key` of a map or dict: ['rows']
    key,    // the key of entry `index` of a map or dict: <key 3>
    item,   // item `index` of a set, in its iteration order: <item 3>
  };
  Kind kind;
  Py_ssize_t index;
  PyObject* key;  // borrowed; Kind::value only
};

// The path as text: the root's name and each step; a very deep path keeps its
// first and last steps. Never fails: a key whose repr() fails shows as <key>,
// its error cleared.
std::string render_path(const char* root, const std::vector<PathStep>& steps);

// A Python value's type as a user reads it: "complex", "numpy.complex128",
// "collections.OrderedDict".
std::string python_type_name(PyObject* value);

// repr(value), at most `most` characters (then ending in "..."); "<value>"
// when repr() fails (its error cleared).
std::string short_repr(PyObject* value, size_t most = 60);

// Sets TypeError("<path>: <what>").
void set_type_error(const char* root, const std::vector<PathStep>& steps, const std::string& what);

}  // namespace xanpy

#endif  // XANPY_BRIDGE_VALUE_PATH_H
