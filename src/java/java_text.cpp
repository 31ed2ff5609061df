// SPDX-License-Identifier: Apache-2.0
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

std::u16string utf16_of_host_utf8(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                          : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                                  : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      out += u'\uFFFD';
      i += 1;
    } else if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      i += length;
    } else {
      out += static_cast<char16_t>(code);
      i += length;
    }
  }
  return out;
}

}  // namespace xanpy
