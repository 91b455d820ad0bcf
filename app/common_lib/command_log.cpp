/*
 * Turns argument vectors into quoted command lines and appends them, or fixed texts, to the file
 * named by APPCORE_COMMAND_LOG. Each line goes out in a single write and is echoed to the step
 * trace when that is on. command_line_of measures the line while it cuts it, so command_log_argv
 * needs the heap only for lines too long for its stack buffer.
 */
#include "common_lib/command_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/step_trace.h"

namespace {

const char *const HEX_DIGITS = "0123456789abcdef";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool needs_quotes(const char *word) {
  if (*word == '\0') return true;
  for (const char *p = word; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '"' || c == '\\' || is_control(c)) return true;
  }
  return false;
}

// Writes characters into a buffer up to its capacity and counts all of them.
struct Sink {
  char *out;
  std::size_t capacity;
  std::size_t total = 0;
  // Counting goes on past capacity, so the caller learns the full length even from a cut line.
  void put(char c) {
    if (total < capacity) out[total] = c;
    ++total;
  }
  void escaped(char c) {
    put('\\');
    put(c);
  }
};

void put_word(Sink *s, const char *word) {
  if (!needs_quotes(word)) {
    for (const char *p = word; *p != '\0'; ++p) s->put(*p);
    return;
  }
  s->put('"');
  for (const char *p = word; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      s->escaped(*p);
    } else if (c == '\n') {
      s->escaped('n');
    } else if (c == '\t') {
      s->escaped('t');
    } else if (c == '\r') {
      s->escaped('r');
    } else if (is_control(c)) {
      s->escaped('x');
      s->put(HEX_DIGITS[c >> 4]);
      s->put(HEX_DIGITS[c & 0x0F]);
    } else {
      s->put(*p);
    }
  }
  s->put('"');
}

const char *log_file() {
  const char *log = getenv("APPCORE_COMMAND_LOG");
  return log != nullptr && *log != '\0' ? log : nullptr;
}

// One write, so that lines of several processes appending at once do not mix.
void append(const char *log, const char *data, std::size_t n) {
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A log that cannot be opened loses the line silently.
  if (fd < 0) return;
  const ssize_t w = write(fd, data, n);
  (void)w;
  close(fd);
}

}  // namespace

std::size_t command_line_of(const char *const argv[], char *out, std::size_t size) {
  // One place is kept back for the terminating zero.
  Sink s{out, size > 0 ? size - 1 : 0};
  std::size_t whole = 0;  // length of the whole words that fit
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 0) s.put(' ');
    put_word(&s, argv[i]);
    // Example, {"ls", "-l"} with size 4: "ls" fits (whole 2), then the space and "-l" bring the
    // total to 5, so out holds "ls" and 5 is returned.
    if (s.total <= s.capacity) whole = s.total;
  }
  if (size > 0) out[whole] = '\0';
  return s.total;
}

void command_log_text(const char *line) {
  if (line != nullptr && step_trace_on()) step_trace("RUN %s", line);
  const char *log = log_file();
  if (log == nullptr || line == nullptr) return;
  const std::size_t n = strlen(line);
  // The newline is added in a copy so that the line and its newline go out in one write.
  char *buf = static_cast<char *>(malloc(n + 1));
  if (buf == nullptr) return;
  memcpy(buf, line, n);
  buf[n] = '\n';
  append(log, buf, n + 1);
  free(buf);
}

void command_log_argv(const char *const argv[]) {
  if (step_trace_on()) {
    char line[400];
    command_line_of(argv, line, sizeof line);
    step_trace("RUN %s", line);
  }
  const char *log = log_file();
  if (log == nullptr) return;
  char small[4096];
  const std::size_t n = command_line_of(argv, small, sizeof small - 1);
  // Passing size 4095 keeps the last byte free, so a line that fit has room for its newline where
  // the zero was.
  if (n < sizeof small - 1) {
    small[n] = '\n';
    append(log, small, n + 1);
    return;
  }
  char *big = static_cast<char *>(malloc(n + 2));
  if (big == nullptr) return;
  // Size n + 1 fits the whole line, and its zero at n is then replaced by the newline.
  command_line_of(argv, big, n + 1);
  big[n] = '\n';
  append(log, big, n + 1);
  free(big);
}
