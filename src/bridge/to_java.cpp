#include "xanpy.h"

// Placeholder until the Python -> Java converter lands.
jobject ConvertPydictToJhmap(JNIEnv*, PyObject*) { return nullptr; }
