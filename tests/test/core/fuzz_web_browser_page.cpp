// The web browser test's reader of the page lynx rendered: any bytes as the file. The lines come
// numbered from 0 without a gap, at most 50 of 37 bytes at most, one for each newline, and only the
// last one handed on carries the end mark.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test/core/source/test_web_browser.h"

namespace {

struct Seen {
  unsigned lines = 0;
  bool ended = false;
};

void line(void *user, uint8_t number, const char *, std::size_t length, bool last) {
  Seen &s = *static_cast<Seen *>(user);
  if (s.ended || number != s.lines || length > TEST_WEB_BROWSER_LINE_TEXT || s.lines >= TEST_WEB_BROWSER_MAX_LINES) {
    abort();
  }
  ++s.lines;
  s.ended = last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("page", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return 0;
  }
  Seen s;
  test_web_browser_relay_page(fd, line, &s);
  size_t newlines = 0;
  for (size_t i = 0; i < size; ++i) newlines += data[i] == '\n';
  const size_t expected = newlines < TEST_WEB_BROWSER_MAX_LINES ? newlines : TEST_WEB_BROWSER_MAX_LINES;
  if (s.lines != expected) abort();
  return 0;
}
