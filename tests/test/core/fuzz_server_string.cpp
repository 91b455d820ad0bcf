// Fuzz target: the transfer tests' server string from the configuration (80 characters, not
// necessarily ended by a zero), with the path and URL made of it.
//
// Input: the first byte picks the path's file name length (0..63 of 'f'), the rest is the server
// string. The parser must stay inside the bytes given; whatever it accepts has a kind, a host part
// of at most 80 characters and, for an address, a URL that fits its field or is refused empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/core/source/test_server_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string file(data[0] % 64, 'f');
  // A copy of exactly the bytes given: a read past them shows under the sanitizer.
  const size_t n = size - 1 < TEST_SERVER_STRING_SIZE ? size - 1 : TEST_SERVER_STRING_SIZE;
  char *text = static_cast<char *>(malloc(n == 0 ? 1 : n));
  if (n > 0) memcpy(text, data + 1, n);
  TEST_SERVER_STRING_TYPE s;
  const bool ok = test_parse_server_string(text, n, &s);
  if (ok != (s.bKind != TEST_SERVER_INVALID) || strlen(s.acHostPart) > TEST_SERVER_STRING_SIZE) abort();
  if (ok) {
    char path[TEST_SERVER_PATH_SIZE], url[TEST_SERVER_URL_SIZE];
    if (test_server_build_path(&s, file.c_str(), path, sizeof path) && s.bKind != TEST_SERVER_NAME) {
      const bool built = test_server_build_url("ftp", s.bKind, &s.tIpv4, &s.tIpv6, s.wPort, path, url, sizeof url);
      if (strlen(url) >= sizeof url || (!built && url[0] != '\0')) abort();
    }
    if (s.bKind == TEST_SERVER_NAME && strlen(s.acHostName) >= TEST_SERVER_HOST_NAME_SIZE) abort();
  }
  free(text);
  return 0;
}
