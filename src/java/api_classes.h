// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_API_CLASSES_H
#define XANPY_JAVA_API_CLASSES_H

#include <jni.h>

namespace xanpy {

// The classes and method IDs that the Java API's natives use, looked up once
// per JVM when tovi.xan.python.NativeCalls is initialised. The classes are
// global references kept for the life of the process: the JDK's are never
// unloaded, and the API's own belong to the loader that loaded this library,
// which the library cannot outlive.
struct ApiClasses {
  jclass illegal_state = nullptr;        // java.lang.IllegalStateException
  jclass illegal_argument = nullptr;     // java.lang.IllegalArgumentException
  jclass out_of_memory = nullptr;        // java.lang.OutOfMemoryError
  jmethodID runnable_run = nullptr;      // java.lang.Runnable.run()
  jclass python_exception = nullptr;     // tovi.xan.python.PythonException and subclasses,
  jclass import_exception = nullptr;     // each with a (String, String, String) constructor
  jclass attribute_exception = nullptr;
  jclass conversion_exception = nullptr;
  jmethodID python_exception_init = nullptr;
  jmethodID import_exception_init = nullptr;
  jmethodID attribute_exception_init = nullptr;
  jmethodID conversion_exception_init = nullptr;
  jclass flat_matrix = nullptr;          // tovi.xan.python.FlatMatrix and its fields
  jfieldID flat_matrix_items = nullptr;  // Object
  jfieldID flat_matrix_rows = nullptr;   // int
  jfieldID flat_matrix_columns = nullptr;
  // The texts of start and import failures.
  jmethodID illegal_state_init = nullptr;       // IllegalStateException(String)
  jclass string = nullptr;                      // java.lang.String
  jmethodID import_exception_searched_init = nullptr;  // (String, String, String, String[])
};

// Fills the table. Returns false with the Java exception pending
// (NoClassDefFoundError, NoSuchMethodError, OutOfMemoryError). Called once,
// by NativeCalls' static initialiser, on its thread.
bool load_api_classes(JNIEnv* env);

// The table, filled: every native but initIds runs after NativeCalls is
// initialised. Any thread.
const ApiClasses& api_classes();

// The constructor of one of the PythonException classes in the table.
jmethodID exception_constructor(jclass exception_class);

}  // namespace xanpy

#endif  // XANPY_JAVA_API_CLASSES_H
