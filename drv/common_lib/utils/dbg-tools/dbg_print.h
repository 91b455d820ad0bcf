// The updater's console log. update runs alone on the device, after appcore has been shut down, so
// it logs to its console instead of the system log: one line per call, filtered by an output-level
// mask, with a prefix and (while TTIMESTAMP is set) a coloured time stamp. Assertion reports are
// counted per site and never stop the program: an update that has begun is better finished than
// abandoned halfway.
#pragma once

#include <cstdint>

inline constexpr uint32_t DBG_CRIT = 0x1;
inline constexpr uint32_t DBG_ASSERT = 0x2;
inline constexpr uint32_t DBG_WARNING = 0x2;
inline constexpr uint32_t DBG_MEMDUMP = 0x4;
inline constexpr uint32_t DBG_SMALL = 0x10;
inline constexpr uint32_t DBG_INFO = 0x20;
inline constexpr uint32_t DBG_INTERFACE = 0x100;
inline constexpr uint32_t DBG_FILE_IO = 0x200;
inline constexpr uint32_t DBG_INT_IO = 0x400;
inline constexpr uint32_t DBG_TTIMESTAMP = 0x800;
inline constexpr uint32_t DBG_FUNC_CALL = 0x1000;
inline constexpr uint32_t DBG_INT_CALL = 0x2000;
inline constexpr uint32_t DBG_USER_MASKS = 0x10000;
inline constexpr uint32_t DBG_USER_MASKS1 = 0x20000;
inline constexpr uint32_t DBG_USER_MASKS2 = 0x40000;
inline constexpr uint32_t DBG_USER_MASKS3 = 0x80000;

inline constexpr uint32_t DBG_INITIAL_MASK = DBG_CRIT | DBG_ASSERT | DBG_MEMDUMP | DBG_TTIMESTAMP;  // 0x807
inline constexpr unsigned DBG_LINE_SIZE = 4096;
inline constexpr unsigned DBG_PREFIX_MAX = 31;

// One per assertion site (static), counted by dbg_assert_report.
struct DBG_ASSERT_RECORD_TYPE {
  uint32_t dwCount;
  uint32_t dwLine;
  const char *pcFile;
  const char *pcFunction;
};

// Prints one line when every bit of flags is set in the mask.
void dbg_print(uint32_t flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dbg_set_prefix(const char *prefix);
uint32_t dbg_set_output_level(uint32_t mask);
uint32_t dbg_set_output_level_by_names(int count, const char *const *names);
uint32_t dbg_get_output_level();

// "%.2X " per byte into text; 0 as soon as the room left is used up, 1 when everything fit.
int BytesToSz(const void *data, unsigned length, char *text, unsigned size);
void dbg_hexdump(uint32_t flags, const char *title, const void *data, unsigned length);
void dbg_memdump(const char *title, const void *data, unsigned length);

void dbg_assert_report(DBG_ASSERT_RECORD_TYPE *record);
[[noreturn]] void dbg_core_file(const char *file, int line);

// An assertion report for the site where it is written.
#define DBG_ASSERT_REPORT()                                                        \
  do {                                                                             \
    static DBG_ASSERT_RECORD_TYPE dbg_assert_site_{0, __LINE__, __FILE__, __func__}; \
    dbg_assert_report(&dbg_assert_site_);                                          \
  } while (0)
