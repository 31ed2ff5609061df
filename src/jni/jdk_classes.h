// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_JNI_JDK_CLASSES_H
#define XANPY_JNI_JDK_CLASSES_H

#include <jni.h>

namespace xanpy {

// The JDK classes and method IDs that the conversions use. The bootstrap
// loader's classes are never unloaded, so the table is looked up once per JVM,
// on first use, and its classes are kept as global references for the life of
// the process. Read-only once published; any thread may read it.
struct JdkClasses {
  // java.lang
  jclass object, string, boolean, byte, short_, character, integer, long_, float_, double_, number,
      system, class_, out_of_memory_error, number_format_exception;
  // java.math
  jclass big_integer, big_decimal;
  // java.util
  jclass map, hash_map, linked_hash_map, map_entry, set, hash_set, collection, list, array_list,
      arrays, iterator;
  // The entries of a HashMap or LinkedHashMap: HashMap.Node, whose fields
  // getKey() and getValue() return. Read straight from the fields (no upcall
  // per entry) when this JDK has them; else null, and the methods serve.
  jclass hash_map_node;
  jfieldID node_key, node_value;
  // Arrays: T[] and T[][] of the primitive types, Object[] and Double[].
  jclass boolean_array, byte_array, char_array, short_array, int_array, long_array, float_array,
      double_array;
  jclass boolean_matrix, byte_matrix, short_matrix, int_matrix, long_matrix, float_matrix,
      double_matrix;
  jclass object_array, boxed_double_array;

  jmethodID object_to_string;       // ()Ljava/lang/String;
  jmethodID class_get_name;         // ()Ljava/lang/String;
  jmethodID system_identity_hash;   // static (Ljava/lang/Object;)I
  jmethodID number_long_value;      // ()J
  jmethodID number_double_value;    // ()D
  jmethodID integer_int_value;      // ()I
  jmethodID double_double_value;    // ()D
  jmethodID boolean_boolean_value;  // ()Z
  jmethodID character_char_value;   // ()C
  // Boxing: the old converters' constructors, the mapping's valueOf.
  jmethodID boolean_init, long_init, double_init;
  jmethodID boolean_value_of, byte_value_of, short_value_of, integer_value_of, long_value_of,
      float_value_of, double_value_of;
  jmethodID big_integer_bit_length;  // ()I
  jmethodID big_integer_to_string;   // (I)Ljava/lang/String;
  jmethodID big_integer_init;        // (Ljava/lang/String;I)V
  jmethodID big_integer_from_bytes;  // ([B)V
  jmethodID big_decimal_init;        // (Ljava/lang/String;)V
  jmethodID map_entry_set, map_size;
  jmethodID hash_map_init, hash_map_init_capacity, hash_map_put, hash_map_entry_set;
  jmethodID entry_get_key, entry_get_value;
  jmethodID set_iterator, set_to_array;
  jmethodID iterator_has_next, iterator_next;
  jmethodID collection_to_array;
  jmethodID hash_set_init_capacity, hash_set_add;
  jmethodID array_list_init_collection;  // (Ljava/util/Collection;)V
  jmethodID arrays_as_list;              // static ([Ljava/lang/Object;)Ljava/util/List;
};

// How many global references the table holds on the JDKs it is built for:
// made once, by the first successful look-up, and never deleted.
inline constexpr int kJdkClassCount = 46;

// The table. The first call looks it up (calls from other threads meanwhile
// wait for it); nullptr with the look-up's Java exception pending when that
// fails, leaving no reference behind, and a later call tries again. env is the
// calling thread's own; no Java exception may be pending on entry.
const JdkClasses* jdk_classes(JNIEnv* env);

}  // namespace xanpy

#endif  // XANPY_JNI_JDK_CLASSES_H
