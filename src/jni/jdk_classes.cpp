// SPDX-License-Identifier: Apache-2.0
#include "jni/jdk_classes.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <new>

#include "jni/local_ref.h"

namespace xanpy {
namespace {

struct ClassName {
  jclass JdkClasses::* field;
  const char* name;  // FindClass's
};

struct MethodName {
  jmethodID JdkClasses::* field;
  jclass JdkClasses::* owner;
  const char* name;
  const char* signature;
  bool is_static;
};

using T = JdkClasses;

constexpr ClassName kClasses[] = {
    {&T::object, "java/lang/Object"},
    {&T::string, "java/lang/String"},
    {&T::boolean, "java/lang/Boolean"},
    {&T::byte, "java/lang/Byte"},
    {&T::short_, "java/lang/Short"},
    {&T::character, "java/lang/Character"},
    {&T::integer, "java/lang/Integer"},
    {&T::long_, "java/lang/Long"},
    {&T::float_, "java/lang/Float"},
    {&T::double_, "java/lang/Double"},
    {&T::number, "java/lang/Number"},
    {&T::system, "java/lang/System"},
    {&T::class_, "java/lang/Class"},
    {&T::out_of_memory_error, "java/lang/OutOfMemoryError"},
    {&T::number_format_exception, "java/lang/NumberFormatException"},
    {&T::big_integer, "java/math/BigInteger"},
    {&T::big_decimal, "java/math/BigDecimal"},
    {&T::map, "java/util/Map"},
    {&T::hash_map, "java/util/HashMap"},
    {&T::linked_hash_map, "java/util/LinkedHashMap"},
    {&T::map_entry, "java/util/Map$Entry"},
    {&T::set, "java/util/Set"},
    {&T::hash_set, "java/util/HashSet"},
    {&T::collection, "java/util/Collection"},
    {&T::list, "java/util/List"},
    {&T::array_list, "java/util/ArrayList"},
    {&T::arrays, "java/util/Arrays"},
    {&T::iterator, "java/util/Iterator"},
    {&T::boolean_array, "[Z"},
    {&T::byte_array, "[B"},
    {&T::char_array, "[C"},
    {&T::short_array, "[S"},
    {&T::int_array, "[I"},
    {&T::long_array, "[J"},
    {&T::float_array, "[F"},
    {&T::double_array, "[D"},
    {&T::boolean_matrix, "[[Z"},
    {&T::byte_matrix, "[[B"},
    {&T::short_matrix, "[[S"},
    {&T::int_matrix, "[[I"},
    {&T::long_matrix, "[[J"},
    {&T::float_matrix, "[[F"},
    {&T::double_matrix, "[[D"},
    {&T::object_array, "[Ljava/lang/Object;"},
    {&T::boxed_double_array, "[Ljava/lang/Double;"},
};
static_assert(std::size(kClasses) + 1 == kJdkClassCount,
              "kJdkClassCount counts the table's classes");

constexpr MethodName kMethods[] = {
    {&T::object_to_string, &T::object, "toString", "()Ljava/lang/String;", false},
    {&T::class_get_name, &T::class_, "getName", "()Ljava/lang/String;", false},
    {&T::system_identity_hash, &T::system, "identityHashCode", "(Ljava/lang/Object;)I", true},
    {&T::number_long_value, &T::number, "longValue", "()J", false},
    {&T::number_double_value, &T::number, "doubleValue", "()D", false},
    {&T::integer_int_value, &T::integer, "intValue", "()I", false},
    {&T::double_double_value, &T::double_, "doubleValue", "()D", false},
    {&T::boolean_boolean_value, &T::boolean, "booleanValue", "()Z", false},
    {&T::character_char_value, &T::character, "charValue", "()C", false},
    {&T::boolean_init, &T::boolean, "<init>", "(Z)V", false},
    {&T::long_init, &T::long_, "<init>", "(J)V", false},
    {&T::double_init, &T::double_, "<init>", "(D)V", false},
    {&T::boolean_value_of, &T::boolean, "valueOf", "(Z)Ljava/lang/Boolean;", true},
    {&T::byte_value_of, &T::byte, "valueOf", "(B)Ljava/lang/Byte;", true},
    {&T::short_value_of, &T::short_, "valueOf", "(S)Ljava/lang/Short;", true},
    {&T::integer_value_of, &T::integer, "valueOf", "(I)Ljava/lang/Integer;", true},
    {&T::long_value_of, &T::long_, "valueOf", "(J)Ljava/lang/Long;", true},
    {&T::float_value_of, &T::float_, "valueOf", "(F)Ljava/lang/Float;", true},
    {&T::double_value_of, &T::double_, "valueOf", "(D)Ljava/lang/Double;", true},
    {&T::big_integer_bit_length, &T::big_integer, "bitLength", "()I", false},
    {&T::big_integer_to_string, &T::big_integer, "toString", "(I)Ljava/lang/String;", false},
    {&T::big_integer_init, &T::big_integer, "<init>", "(Ljava/lang/String;I)V", false},
    {&T::big_integer_from_bytes, &T::big_integer, "<init>", "([B)V", false},
    {&T::big_decimal_init, &T::big_decimal, "<init>", "(Ljava/lang/String;)V", false},
    {&T::map_entry_set, &T::map, "entrySet", "()Ljava/util/Set;", false},
    {&T::map_size, &T::map, "size", "()I", false},
    {&T::hash_map_init, &T::hash_map, "<init>", "()V", false},
    {&T::hash_map_init_capacity, &T::hash_map, "<init>", "(I)V", false},
    {&T::hash_map_put, &T::hash_map, "put",
     "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;", false},
    {&T::hash_map_entry_set, &T::hash_map, "entrySet", "()Ljava/util/Set;", false},
    {&T::entry_get_key, &T::map_entry, "getKey", "()Ljava/lang/Object;", false},
    {&T::entry_get_value, &T::map_entry, "getValue", "()Ljava/lang/Object;", false},
    {&T::set_iterator, &T::set, "iterator", "()Ljava/util/Iterator;", false},
    {&T::set_to_array, &T::set, "toArray", "()[Ljava/lang/Object;", false},
    {&T::iterator_has_next, &T::iterator, "hasNext", "()Z", false},
    {&T::iterator_next, &T::iterator, "next", "()Ljava/lang/Object;", false},
    {&T::collection_to_array, &T::collection, "toArray", "()[Ljava/lang/Object;", false},
    {&T::hash_set_init_capacity, &T::hash_set, "<init>", "(I)V", false},
    {&T::hash_set_add, &T::hash_set, "add", "(Ljava/lang/Object;)Z", false},
    {&T::array_list_init_collection, &T::array_list, "<init>", "(Ljava/util/Collection;)V", false},
    {&T::arrays_as_list, &T::arrays, "asList", "([Ljava/lang/Object;)Ljava/util/List;", true},
};

std::mutex g_look_up;
std::atomic<const JdkClasses*> g_table{nullptr};

// Deletes the first `count` global references of `table`.
void drop_classes(JNIEnv* env, const JdkClasses& table, size_t count) {
  for (size_t i = 0; i < count; ++i) env->DeleteGlobalRef(table.*kClasses[i].field);
}

// A new table, or nullptr with a Java exception pending and nothing kept.
const JdkClasses* look_up(JNIEnv* env) {
  auto* table = new (std::nothrow) JdkClasses{};
  if (table == nullptr) {
    // No Java class to throw with yet but the one FindClass gives.
    LocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
    if (error) env->ThrowNew(error.get(), "native memory for the JDK class table");
    return nullptr;
  }
  for (size_t i = 0; i < std::size(kClasses); ++i) {
    LocalRef<jclass> local(env, env->FindClass(kClasses[i].name));
    jclass global = local ? static_cast<jclass>(env->NewGlobalRef(local.get())) : nullptr;
    if (global == nullptr) {
      // NewGlobalRef gives null, without an exception, only when memory ran out.
      if (!env->ExceptionCheck()) {
        LocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
        if (error) env->ThrowNew(error.get(), "a global reference for the JDK class table");
      }
      drop_classes(env, *table, i);
      delete table;
      return nullptr;
    }
    table->*kClasses[i].field = global;
  }
  for (const MethodName& method : kMethods) {
    jclass owner = table->*method.owner;
    jmethodID id = method.is_static ? env->GetStaticMethodID(owner, method.name, method.signature)
                                    : env->GetMethodID(owner, method.name, method.signature);
    if (id == nullptr) {  // NoSuchMethodError pending
      drop_classes(env, *table, std::size(kClasses));
      delete table;
      return nullptr;
    }
    table->*method.field = id;
  }
  // Optional: a JDK whose HashMap keeps its entries otherwise leaves them null.
  LocalRef<jclass> node(env, env->FindClass("java/util/HashMap$Node"));
  jfieldID key = node ? env->GetFieldID(node.get(), "key", "Ljava/lang/Object;") : nullptr;
  jfieldID value =
      key != nullptr ? env->GetFieldID(node.get(), "value", "Ljava/lang/Object;") : nullptr;
  env->ExceptionClear();
  if (value != nullptr) {
    table->hash_map_node = static_cast<jclass>(env->NewGlobalRef(node.get()));
    if (table->hash_map_node != nullptr) {
      table->node_key = key;
      table->node_value = value;
    }
  }
  return table;
}

}  // namespace

const JdkClasses* jdk_classes(JNIEnv* env) {
  if (const JdkClasses* table = g_table.load(std::memory_order_acquire)) return table;
  std::lock_guard<std::mutex> lock(g_look_up);
  const JdkClasses* table = g_table.load(std::memory_order_relaxed);
  if (table == nullptr) {
    table = look_up(env);
    // Kept for the life of the process, like the classes themselves.
    if (table != nullptr) g_table.store(table, std::memory_order_release);
  }
  return table;
}

}  // namespace xanpy
