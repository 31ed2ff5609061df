#include "xanpy.h"

// Placeholder until the Java -> Python converters land.
PyObject* ConvertJhmapToPydict(JNIEnv*, jobject) {
  PyErr_SetString(PyExc_NotImplementedError, "ConvertJhmapToPydict");
  return nullptr;
}

PyObject* ConvertJdarrToPydarr(JNIEnv*, jobjectArray) {
  PyErr_SetString(PyExc_NotImplementedError, "ConvertJdarrToPydarr");
  return nullptr;
}
