// SPDX-License-Identifier: Apache-2.0
/* A fixture extension module with multi-phase initialisation that keeps its
 * module object in a static and hands it out again on a later import, as
 * Cython-built modules do: built for one interpreter per process, it cannot
 * live through a restart although it is not single-phase. */
#include <Python.h>

static PyObject* made = NULL; /* owned; outlives the interpreter that made it */

static PyObject* create(PyObject* module_spec, PyModuleDef* def) {
  (void)def;
  if (made != NULL) {
    Py_INCREF(made);
    return made;
  }
  PyObject* name = PyObject_GetAttrString(module_spec, "name");
  if (name == NULL) return NULL;
  made = PyModule_NewObject(name);
  Py_DECREF(name);
  Py_XINCREF(made);
  return made;
}

static PyObject* answer(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLong(43);
}

static PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, "Returns 43."},
    {NULL, NULL, 0, NULL},
};

static int exec_module(PyObject* module) { return PyModule_AddFunctions(module, methods); }

static PyModuleDef_Slot slots[] = {
    {Py_mod_create, (void*)create},
    {Py_mod_exec, (void*)exec_module},
    {0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "xan_ext_cached", NULL, 0, NULL,
                                    slots, NULL, NULL, NULL};

__attribute__((visibility("default"))) PyMODINIT_FUNC PyInit_xan_ext_cached(void) {
  return PyModuleDef_Init(&module);
}
