// SPDX-License-Identifier: Apache-2.0
#include "bridge/python_kinds.h"

#include <cstring>
#include <new>
#include <utility>

#include "bridge/text.h"

namespace xanpy {

// Dict keys kept by position: enough for the maps of most models' rows.
constexpr jsize kKeptKeys = 64;

// What conversions on the main interpreter found, kept for the conversions
// after them. Guarded by the main interpreter's lock.
struct KeptKinds {
  PyRef types[4];    // by ModuleType::slot
  PyRef numpy_name;  // "numpy", interned
  PyRef numpy;       // the first numpy imported; used while sys.modules names it
  PyRef empty;
  PyRef dtypes[7];  // that numpy's, by Primitive
  PyRef decimal_type;
  PyRef keys[kKeptKeys];  // by position, see key_str

  // Lets go of every reference without releasing it: its interpreter is gone.
  void drop() {
    for (PyRef& type : types) static_cast<void>(type.release());
    for (PyRef& dtype : dtypes) static_cast<void>(dtype.release());
    for (PyRef& key : keys) static_cast<void>(key.release());
    for (PyRef* ref : {&numpy_name, &numpy, &empty, &decimal_type}) {
      static_cast<void>(ref->release());
    }
  }
};

namespace {

KeptKinds* kept_objects = nullptr;  // main interpreter's lock

// Run by Py_FinalizeEx at its end.
void forget_kept() {
  kept_objects->drop();
  delete kept_objects;
  kept_objects = nullptr;
}

bool on_main_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
  return PyThreadState_Get()->interp == PyInterpreterState_Main();
#endif
}

// The objects kept for the main interpreter's run, or nullptr where nothing
// may be kept: on another interpreter (the pool's), or when the forgetting
// at finalisation cannot be registered.
KeptKinds* kept() {
  if (!on_main_interpreter()) return nullptr;
  if (kept_objects == nullptr) {
    auto* made = new (std::nothrow) KeptKinds();
    if (made == nullptr) return nullptr;
    if (Py_AtExit(&forget_kept) != 0) {
      delete made;
      return nullptr;
    }
    kept_objects = made;
  }
  return kept_objects;
}

// The object kept in *slot (a new reference to it), else what find() gives
// (a new reference, or empty with an error set), which is then kept there
// too. A null slot keeps nothing.
template <typename Find>
PyRef kept_or(PyRef* slot, Find find) {
  if (slot != nullptr && *slot) return PyRef::borrow(slot->get());
  PyRef found = find();
  if (found && slot != nullptr) *slot = PyRef::borrow(found.get());
  return found;
}

// Whether `str`, made by str_from_utf16, holds the text of `units`. Such a
// str holds one code point per unit unless a surrogate pair made one wider
// than two bytes: a str of that kind is never taken as the same.
bool same_text(PyObject* str, const jchar* units, jsize length) {
  if (PyUnicode_GET_LENGTH(str) != length) return false;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: {
      const Py_UCS1* data = PyUnicode_1BYTE_DATA(str);
      for (jsize i = 0; i < length; ++i) {
        if (data[i] != units[i]) return false;
      }
      return true;
    }
    case PyUnicode_2BYTE_KIND:
      return std::memcmp(PyUnicode_2BYTE_DATA(str), units, sizeof(jchar) * length) == 0;
    default: return false;
  }
}

}  // namespace

PyRef key_str(jsize position, const jchar* units, jsize length) {
  KeptKinds* keep = position >= 0 && position < kKeptKeys ? kept() : nullptr;
  PyRef* slot = keep != nullptr ? &keep->keys[position] : nullptr;
  if (slot != nullptr && *slot && same_text(slot->get(), units, length)) {
    return PyRef::borrow(slot->get());
  }
  PyRef made = str_from_utf16(units, length);
  if (made && slot != nullptr) *slot = PyRef::borrow(made.get());
  return made;
}

PyRef attribute(PyObject* object, const char* name) {
  PyRef interned = PyRef::steal(PyUnicode_InternFromString(name));
  return PyRef::steal(interned ? PyObject_GetAttr(object, interned.get()) : nullptr);
}

bool PythonKinds::is_instance(PyObject* value, ModuleType& kind) {
  if (!kind.looked_up) {
    kind.looked_up = true;
    KeptKinds* keep = kept();
    kind.type = kept_or(keep != nullptr ? &keep->types[kind.slot] : nullptr, [&kind] {
      PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), kind.module);  // borrowed
      PyRef type = module != nullptr ? attribute(module, kind.name) : PyRef();
      if (!type || !PyType_Check(type.get())) {
        type = PyRef();
        PyErr_Clear();  // not loaded yet, or a module by that name but not the one meant
      }
      return type;
    });
  }
  return kind.type &&
         PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(kind.type.get())) != 0;
}

PythonKinds::Numpy PythonKinds::load_numpy() {
  if (numpy_) return Numpy::ready;
  if (numpy_missing_) return Numpy::missing;
  KeptKinds* keep = kept();
  if (keep != nullptr && keep->numpy &&
      PyDict_GetItem(PyImport_GetModuleDict(), keep->numpy_name.get()) == keep->numpy.get()) {
    numpy_ = PyRef::borrow(keep->numpy.get());
    empty_ = PyRef::borrow(keep->empty.get());
    numpy_kept_ = keep;
    return Numpy::ready;
  }
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return Numpy::failed;
    PyErr_Clear();
    numpy_missing_ = true;
    return Numpy::missing;
  }
  empty_ = attribute(numpy.get(), "empty");
  if (!empty_) return Numpy::failed;
  numpy_ = std::move(numpy);
  if (keep != nullptr && !keep->numpy) {
    keep->numpy_name = PyRef::steal(PyUnicode_InternFromString("numpy"));
    if (!keep->numpy_name) {
      PyErr_Clear();  // nothing kept: the next conversion imports again
      return Numpy::ready;
    }
    keep->numpy = PyRef::borrow(numpy_.get());
    keep->empty = PyRef::borrow(empty_.get());
    numpy_kept_ = keep;
  }
  return Numpy::ready;
}

PyRef PythonKinds::new_ndarray(Primitive primitive, int ndim, Py_ssize_t rows, Py_ssize_t columns) {
  PyRef& dtype = dtypes_[static_cast<int>(primitive)];
  if (!dtype) {
    PyRef* slot =
        numpy_kept_ != nullptr ? &numpy_kept_->dtypes[static_cast<int>(primitive)] : nullptr;
    dtype = kept_or(slot, [&] {
      const char* name =
          visit_primitive(primitive, [](auto array) { return decltype(array)::dtype; });
      PyRef dtype_name = PyRef::steal(PyUnicode_FromString(name));
      return dtype_name ? call_method(numpy_.get(), "dtype", dtype_name.get()) : PyRef();
    });
    if (!dtype) return {};
  }
  PyRef shape =
      PyRef::steal(ndim == 1 ? Py_BuildValue("(n)", rows) : Py_BuildValue("(nn)", rows, columns));
  if (!shape) return {};
  return PyRef::steal(
      PyObject_CallFunctionObjArgs(empty_.get(), shape.get(), dtype.get(), nullptr));
}

PyRef PythonKinds::contiguous(PyObject* value) {
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
  if (numpy == nullptr) {
    PyErr_SetString(PyExc_TypeError, "numpy is not loaded");
    return {};
  }
  return call_method(numpy, "ascontiguousarray", value);
}

PyRef PythonKinds::new_decimal(PyObject* text) {
  if (!decimal_type_) {
    KeptKinds* keep = kept();
    decimal_type_ = kept_or(keep != nullptr ? &keep->decimal_type : nullptr, [] {
      PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
      return module ? attribute(module.get(), "Decimal") : PyRef();
    });
    if (!decimal_type_) return {};
  }
  return PyRef::steal(PyObject_CallFunctionObjArgs(decimal_type_.get(), text, nullptr));
}

}  // namespace xanpy
