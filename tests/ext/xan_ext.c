// SPDX-License-Identifier: Apache-2.0
/* A fixture extension module built without linking libpython: it imports only
 * when libpython's symbols are in the process's global scope. */
#include <Python.h>

static PyObject* answer(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLong(42);
}

static PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, "Returns 42."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "xan_ext", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

__attribute__((visibility("default"))) PyMODINIT_FUNC PyInit_xan_ext(void) {
  return PyModule_Create(&module);
}
