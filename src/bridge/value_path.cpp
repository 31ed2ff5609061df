// SPDX-License-Identifier: Apache-2.0
#include "bridge/value_path.h"

#include "bridge/python_kinds.h"
#include "py/py_ref.h"

namespace xanpy {
namespace {

// Paths deeper than this show their first and last kShownSteps / 2 steps.
constexpr size_t kShownSteps = 24;

// The UTF-8 text of a str, or empty (error cleared) when it has none.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<size_t>(size));
}

void append_step(std::string& out, const PathStep& step) {
  switch (step.kind) {
    case PathStep::Kind::index: out += '[' + std::to_string(step.index) + ']'; break;
    case PathStep::Kind::value: out += '[' + short_repr(step.key) + ']'; break;
    case PathStep::Kind::key: out += "<key " + std::to_string(step.index) + '>'; break;
    case PathStep::Kind::item: out += "<item " + std::to_string(step.index) + '>'; break;
  }
}

}  // namespace

std::string render_path(const char* root, const std::vector<PathStep>& steps) {
  std::string out = root;
  const size_t half = kShownSteps / 2;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps.size() > kShownSteps && i == half) {
      out += "...(" + std::to_string(steps.size() - kShownSteps) + " more)...";
      i = steps.size() - half;
    }
    append_step(out, steps[i]);
  }
  return out;
}

std::string python_type_name(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module = attribute(type, "__module__");
  PyRef name = module ? attribute(type, "__qualname__") : PyRef();
  std::string module_text = module && PyUnicode_Check(module.get()) ? utf8_of(module.get()) : "";
  std::string name_text = name && PyUnicode_Check(name.get()) ? utf8_of(name.get()) : "";
  PyErr_Clear();
  if (name_text.empty()) return Py_TYPE(value)->tp_name;
  if (module_text.empty() || module_text == "builtins") return name_text;
  return module_text + '.' + name_text;
}

std::string short_repr(PyObject* value, size_t most) {
  PyRef text = PyRef::steal(PyObject_Repr(value));
  std::string out = text ? utf8_of(text.get()) : "";
  if (!text) PyErr_Clear();
  if (out.empty()) return "<value>";
  if (out.size() > most) {
    // Cut at a character boundary: a UTF-8 continuation byte is 10xxxxxx.
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

void set_type_error(const char* root, const std::vector<PathStep>& steps, const std::string& what) {
  const std::string message = render_path(root, steps) + ": " + what;
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace xanpy
