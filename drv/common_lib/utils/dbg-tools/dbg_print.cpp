/*
 * Filters formatted debug lines by a global level mask, builds each line in one shared buffer
 * behind a prefix that may carry a colored time stamp, and writes it to stderr or stdout. The
 * mask, the prefix and the line buffer are file-level state shared by every call;
 * dbg_set_output_level, dbg_set_output_level_by_names and dbg_set_prefix change them. Hex dumps
 * and assertion reports format their text first and then go through the same dbg_print path, while
 * dbg_core_file logs a location and then aborts.
 */
#include "dbg-tools/dbg_print.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The active mask: a line prints only if every bit of its flags is set here.
uint32_t g_mask = DBG_INITIAL_MASK;
char g_prefix[DBG_PREFIX_MAX + 1] = "";
// Each line is built here and written out before the next call reuses the buffer.
char g_line[DBG_LINE_SIZE];

struct LEVEL_NAME_TYPE {
  uint32_t bit;
  const char *name;
};

// Ascending bit order; bit 0x2 has two names and both are shown.
constexpr LEVEL_NAME_TYPE LEVEL_NAMES[] = {
    {DBG_CRIT, "CRIT"},           {DBG_ASSERT, "ASSERT"},         {DBG_WARNING, "WARNING"},
    {DBG_MEMDUMP, "MEMDUMP"},     {DBG_SMALL, "SMALL"},           {DBG_INFO, "INFO"},
    {DBG_INTERFACE, "INTERFACE"}, {DBG_FILE_IO, "FILE_IO"},       {DBG_INT_IO, "INT_IO"},
    {DBG_TTIMESTAMP, "TTIMESTAMP"}, {DBG_FUNC_CALL, "FUNC_CALL"}, {DBG_INT_CALL, "INT_CALL"},
    {DBG_USER_MASKS, "USER_MASKS"}, {DBG_USER_MASKS1, "USER_MASKS1"}, {DBG_USER_MASKS2, "USER_MASKS2"},
    {DBG_USER_MASKS3, "USER_MASKS3"},
};

// Characters available for a hexdump line's title and hex text together, at three characters per
// byte.
constexpr unsigned HEX_ROOM = 177;
// Assertion reports keep only the last 32 characters of a long source path.
constexpr unsigned ASSERT_FILE_KEEP = 32;
// A line that is too long gets its "...\n" marker 32 bytes before the end of the buffer.
constexpr unsigned CUT_TAIL = 32;

// Returns snprintf's length, which can exceed the buffer when the prefix is long; vprint clamps
// it. Colors appear only with the time-stamp bit set: critical lines are magenta, small lines
// bright yellow and the rest dark gray.
int write_prefix(uint32_t flags) {
  if ((g_mask & DBG_TTIMESTAMP) == 0) return snprintf(g_line, sizeof g_line, "%s:", g_prefix);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const time_t secs = tv.tv_sec;
  tm t{};
  localtime_r(&secs, &t);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  const unsigned h = static_cast<unsigned>(t.tm_hour), m = static_cast<unsigned>(t.tm_min),
                 s = static_cast<unsigned>(t.tm_sec);
  // A time of 9:05:03.042 prints as "09:05:03:042".
  if (flags & DBG_CRIT) return snprintf(g_line, sizeof g_line, "\33[0;35m%s %.2u:%.2u:%.2u:%.3d:\33[0m", g_prefix, h, m, s, ms);
  if (flags & DBG_SMALL) return snprintf(g_line, sizeof g_line, "\33[1;33m%s %.2u:%.2u:%.2u:%.3d:\33[0m", g_prefix, h, m, s, ms);
  return snprintf(g_line, sizeof g_line, "\33[1;30m%s %.2u:%.2u:%.2u:%.3d:\33[0m", g_prefix, h, m, s, ms);
}

void vprint(uint32_t flags, const char *format, va_list ap) {
  // Every flag bit must be enabled, so a line flagged DBG_CRIT|DBG_INFO is dropped unless both
  // bits are in the mask.
  if ((flags & g_mask) != flags) return;
  int used = write_prefix(flags);
  if (used < 0) used = 0;
  // Clamping keeps the text's start inside the buffer even when the prefix alone filled it.
  if (static_cast<unsigned>(used) >= sizeof g_line) used = sizeof g_line - 1;
  const int text = vsnprintf(g_line + used, sizeof g_line - static_cast<unsigned>(used), format, ap);
  // When prefix and text together didn't fit, the last 32 bytes are overwritten with "...\n" and
  // its terminator, so a cut line still ends in a newline.
  if (text >= 0 && static_cast<unsigned>(used) + static_cast<unsigned>(text) >= sizeof g_line) {
    memcpy(g_line + sizeof g_line - CUT_TAIL, "...\n", 5);
  }
  // The stream follows the mask, not the line's level.
  FILE *out = (g_mask & (DBG_CRIT | DBG_ASSERT)) ? stderr : stdout;
  fputs(g_line, out);
}

}  // namespace

void dbg_print(uint32_t flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprint(flags, format, ap);
  va_end(ap);
}

void dbg_set_prefix(const char *prefix) {
  snprintf(g_prefix, sizeof g_prefix, "%s", prefix != nullptr ? prefix : "");
}

// Setting the same mask again returns at once without a log. Otherwise the new mask takes effect
// before the change is logged, so the message shows only if the new mask includes DBG_SMALL.
uint32_t dbg_set_output_level(uint32_t mask) {
  const uint32_t old = g_mask;
  if (mask == old) return old;
  g_mask = mask;
  char names[256] = "";
  size_t used = 0;
  for (const auto &n : LEVEL_NAMES) {
    if ((mask & n.bit) == 0) continue;
    const int w = snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "", n.name);
    if (w > 0) used += static_cast<size_t>(w);
    // Names stop once the 256-byte list is full. A snprintf return that pushes used past the size
    // ends the loop.
    if (used >= sizeof names) break;
  }
  dbg_print(DBG_SMALL, "Output level changed from 0x%X to 0x%X(%s)\n", old, mask, mask ? names : "OFF");
  return old;
}

// Unknown names and null entries are ignored, so an empty list sets the mask to 0 and turns all
// output off.
uint32_t dbg_set_output_level_by_names(int count, const char *const *names) {
  uint32_t mask = 0;
  for (int i = 0; i < count && names != nullptr; ++i) {
    if (names[i] == nullptr) continue;
    for (const auto &n : LEVEL_NAMES) {
      if (strcmp(names[i], n.name) == 0) mask |= n.bit;
    }
  }
  return dbg_set_output_level(mask);
}

uint32_t dbg_get_output_level() { return g_mask; }

// Writes each byte as two hex digits and a space. Returns 0 as soon as the room left after a byte
// is down to the terminator, and 1 otherwise. With size 10 at most three bytes are written, and
// any input of three or more bytes returns 0.
int BytesToSz(const void *data, unsigned length, char *text, unsigned size) {
  if (size == 0) return 0;
  text[0] = '\0';
  const auto *b = static_cast<const uint8_t *>(data);
  for (unsigned i = 0; i < length; ++i) {
    const long at = 3L * i;
    if (static_cast<long>(size) - at - 1 <= 0) return 0;
    snprintf(text + at, static_cast<size_t>(static_cast<long>(size) - at), "%.2X ", b[i]);
    if (static_cast<long>(size) - 3L * (i + 1) - 1 <= 0) return 0;
  }
  return 1;
}

void dbg_hexdump(uint32_t flags, const char *title, const void *data, unsigned length) {
  if ((flags & g_mask) != flags) return;
  char hex[HEX_ROOM + 1];
  // The room shrinks by the title's length, so the title and the hex text together stay within
  // HEX_ROOM. A title of 177 or more characters prints no bytes, only "...".
  const long room = static_cast<long>(HEX_ROOM) - static_cast<long>(strlen(title));
  int whole = 0;
  if (room > 0) {
    whole = BytesToSz(data, length, hex, static_cast<unsigned>(room));
  } else {
    hex[0] = '\0';
  }
  dbg_print(flags, "%s L:%3d[%s%s]\n", title, static_cast<int>(length), hex, whole ? "" : "...");
}

void dbg_memdump(const char *title, const void *data, unsigned length) {
  dbg_hexdump(DBG_MEMDUMP, title, data, length);
}

void dbg_assert_report(DBG_ASSERT_RECORD_TYPE *record) {
  if (record == nullptr) return;
  // The count lives in the record, so only the first hit of a record is printed and later calls
  // just count.
  if (++record->dwCount != 1) return;
  if (record->pcFile != nullptr) {
    const size_t n = strlen(record->pcFile);
    // pcFile is moved within the record itself, e.g. a 40-character path is shown from its ninth
    // character.
    if (n > ASSERT_FILE_KEEP) record->pcFile += n - ASSERT_FILE_KEEP;
  }
  dbg_print(DBG_ASSERT, "\33[0;35mAssertion #%d \33[0m\33[1;33m@ %s:%d in %s()\n\33[0m", static_cast<int>(record->dwCount),
            record->pcFile ? record->pcFile : "?", static_cast<int>(record->dwLine),
            record->pcFunction ? record->pcFunction : "?");
}

// Logs the location and flushes every output stream so buffered lines reach their destination;
// abort() then ends the process.
void dbg_core_file(const char *file, int line) {
  dbg_print(DBG_CRIT, "\33[0;35mCreate core file \33[0m\33[1;33m@ %s: %d\n\33[0m", file, line);
  fflush(nullptr);
  abort();
}
