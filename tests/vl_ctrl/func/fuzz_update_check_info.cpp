// Fuzz target: the first line of a downloaded information file as the information checks judge it.
//
// Input: byte 0 the length of the held text (taken modulo 51), that many bytes of it, then the file.
//
// A text to be sent ends within its 51 bytes and is zero-filled, holds only the allowed characters
// and differs from the held one; the import status is 0, 1 or 2 and says what was decided.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/update/update_check.h"

namespace {
bool allowed(uint8_t c) {
  static const char kOthers[] = " /-.*?%=&$,;!'()_:~+#{}[]<>\\|^@\"";
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c != 0 && strchr(kOthers, c) != nullptr) return true;
  for (uint8_t u : {0xA7, 0xB0, 0xC2, 0xE4, 0xF6, 0xFC, 0xC4, 0xD6, 0xDC}) {
    if (c == u) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t held = data[0] % UPDATE_CHECK_INFO_SIZE;
  if (size < 1 + held) return 0;
  uint8_t stored[UPDATE_CHECK_INFO_SIZE] = {};
  memcpy(stored, data + 1, held);
  uint8_t text[UPDATE_CHECK_INFO_SIZE];
  memset(text, 0xAA, sizeof text);
  uint8_t import = 9;
  const bool send = update_check_judge_info(reinterpret_cast<const char *>(data + 1 + held), size - 1 - held, stored,
                                            text, &import);
  if (!send) {
    if (import != 9 && import != UPDATE_CHECK_IMPORT_UNCHANGED && import != UPDATE_CHECK_IMPORT_TOO_LONG) abort();
    for (uint8_t b : text) {
      if (b != 0xAA) abort();
    }
    return 0;
  }
  if (import != UPDATE_CHECK_IMPORT_NEW) abort();
  const size_t len = strnlen(reinterpret_cast<const char *>(text), UPDATE_CHECK_INFO_SIZE);
  if (len >= UPDATE_CHECK_INFO_SIZE) abort();
  for (size_t i = 0; i < len; ++i) {
    if (!allowed(text[i])) abort();
  }
  for (size_t i = len; i < UPDATE_CHECK_INFO_SIZE; ++i) {
    if (text[i] != 0) abort();
  }
  if (len == strnlen(reinterpret_cast<const char *>(stored), UPDATE_CHECK_INFO_SIZE - 1) && memcmp(text, stored, len) == 0) {
    abort();
  }
  return 0;
}
