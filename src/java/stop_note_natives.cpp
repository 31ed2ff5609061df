// SPDX-License-Identifier: Apache-2.0
// NativeCalls.takeStopNote: the line a stop of the Java API held for the jar.
#include <jni.h>

#include <string>

#include "host/stop_note.h"
#include "java/java_text.h"

namespace {

// UTF-16 of UTF-8 `text`; a byte that starts no valid sequence stands for U+FFFD.
std::u16string utf16_of_utf8(const std::string& text) {
  std::u16string units;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + static_cast<size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      valid = (next >> 6) == 2;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid || code > 0x10FFFF) {
      units.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += static_cast<size_t>(length);
  }
  return units;
}

}  // namespace

// NativeCalls.takeStopNote(): the held line, or null (also with an
// OutOfMemoryError pending).
extern "C" JNIEXPORT jstring JNICALL Java_tovi_xan_python_NativeCalls_takeStopNote(JNIEnv* env, jclass) {
  const std::string note = xanpy::take_stop_note();
  if (note.empty()) return nullptr;
  return xanpy::java_text(env, utf16_of_utf8(note));
}
