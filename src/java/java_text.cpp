#include "java/java_text.h"

#include <cstring>

#include "jni/local_ref.h"

namespace xanpy {
namespace {

// PyUnicode_DecodeUTF16's byte-order argument for the machine's jchar order.
constexpr int kNativeUtf16Order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? -1 : 1;

}  // namespace

PyRef python_text(JNIEnv* env, jstring text) {
  const jsize length = env->GetStringLength(text);
  std::u16string units(static_cast<size_t>(length), u'\0');
  env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(&units[0]));
  if (env->ExceptionCheck()) return {};
  // A fixed byte order: a leading U+FEFF is text, not a byte-order mark.
  int byte_order = kNativeUtf16Order;
  return PyRef::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()),
                                            static_cast<Py_ssize_t>(units.size() * 2),
                                            "surrogatepass", &byte_order));
}

bool each_python_text(JNIEnv* env, jobjectArray strings,
                      const std::function<bool(PyObject* text)>& each) {
  const jsize count = env->GetArrayLength(strings);
  for (jsize i = 0; i < count; ++i) {
    LocalRef<jstring> string(env, static_cast<jstring>(env->GetObjectArrayElement(strings, i)));
    if (env->ExceptionCheck()) return false;
    PyRef text = python_text(env, string.get());
    if (!text || !each(text.get())) return false;
  }
  return true;
}

jstring java_text(JNIEnv* env, const std::u16string& text) {
  return env->NewString(reinterpret_cast<const jchar*>(text.data()),
                        static_cast<jsize>(text.size()));
}

std::u16string utf16_of_ascii(const char* text) {
  return std::u16string(text, text + std::strlen(text));
}

}  // namespace xanpy
