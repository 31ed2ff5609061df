// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JAVA_FLAT_MAP_H
#define XANPY_JAVA_FLAT_MAP_H

#include <Python.h>
#include <jni.h>

#include "py/py_ref.h"

namespace xanpy {

// A map of String keys to flat values that tovi.xan.python.FlatMap laid out
// in arrays (its fields, `count` entries): `text` holds the UTF-16 units of
// each key and of each text value, `ends` where each piece ends, `numbers` and
// `kinds` each entry's value as FlatMap says.
struct FlatMapArrays {
  jint count;
  jcharArray text;
  jintArray ends;
  jlongArray numbers;
  jbyteArray kinds;
};

// A new reference to the dict of the laid-out map: the dict that the value
// mapping makes of the map itself. Empty with a Python error set (MemoryError,
// or ValueError for arrays that do not fit together) or a Java exception
// pending. The calling thread holds the interpreter lock and owns env.
PyRef dict_of_flat_map(JNIEnv* env, const FlatMapArrays& map);

}  // namespace xanpy

#endif  // XANPY_JAVA_FLAT_MAP_H
