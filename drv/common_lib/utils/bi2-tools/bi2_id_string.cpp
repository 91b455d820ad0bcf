// Part names, id-string values and version numbers.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"

namespace {

struct PART_NAME_TYPE {
  int32_t id;
  const char *name;
};

// bi2_part_name searches this table linearly. The ids need not be contiguous (99 follows 38), and
// the static_assert pins the row count, so adding or removing a row means updating it.
constexpr PART_NAME_TYPE PART_NAMES[] = {
    {0, "unknown"},           {1, "xmd kernel"},
    {2, "Main rootfs"},       {3, "uboot"},
    {4, "zld"},               {5, "kerdos"},
    {6, "fw_loader"},         {7, "/usr/appl"},
    {8, "keyboard"},          {9, "Main u-boot Env."},
    {10, "kerdos2"},          {11, "fu_loader"},
    {12, "fu_update"},        {13, "bootcore"},
    {14, "XMD840_CU_WB"},     {15, "u-boot v1"},
    {16, "Main GUI"},         {17, "Main itb"},
    {18, "XMD Basic bix"},    {19, "XMD CU bix"},
    {20, "XMD xDSL-LTQ Kernel"}, {21, "XMD xDSL-LTQ u-boot"},
    {22, "XMD xDSL-LTQ Bootore"}, {23, "XMD xDSL-LTQ Initramfs"},
    {24, "Main Update"},      {25, "USB Ravell 2G4"},
    {26, ".ini"},             {27, "XMD Basic-xDSL bix"},
    {28, "XMD xPON Image"},   {29, "u-boot v2"},
    {30, "XMD xPON OPM"},     {31, "XMD xPON Uboot"},
    {32, "XMD xPON Image Eth"}, {33, "XMD xPON 5x OPM"},
    {34, "XMD QRN Rootfs"},   {35, "XMD QRN itb"},
    {36, "XMD QRN Uboot"},    {37, "XMD xPON 5x OPM FPGA"},
    {38, "last/max"},         {99, "dummy"},
};
static_assert(sizeof PART_NAMES / sizeof PART_NAMES[0] == 40);

// Both buffers are shared by every call, so a returned pointer stays valid only until the next
// call to the same function.
char g_value[BI2_ID_STRING_SIZE];
char g_unknown_name[32];

}  // namespace

const char *bi2_part_name(int32_t id) {
  for (const auto &p : PART_NAMES) {
    if (p.id == id) return p.name;
  }
  // An id missing from the table is formatted as "part_<id>", e.g. 42 gives "part_42".
  snprintf(g_unknown_name, sizeof g_unknown_name, "part_%d", id);
  return g_unknown_name;
}

// Finds "-<key>" in an id string and returns the text after it up to the next dash. For
// "-v:1.2.3-d:K710M-0:" key 'v' gives "1.2.3" and key 'd' gives "K710M". Scanning stops at a dash
// followed by the end or by '0', and a key that isn't found gives the empty string.
const char *bi2_id_string_value(const char *text, char key) {
  // The text is copied with a bound: an id string is at most 111 characters and its terminator.
  const size_t n = text != nullptr ? strnlen(text, sizeof g_value - 1) : 0;
  if (n > 0) memcpy(g_value, text, n);
  g_value[n] = '\0';
  char *p = g_value;
  while ((p = strchr(p, '-')) != nullptr) {
    if (p[1] == '\0' || p[1] == '0') break;
    if (p[1] == key) {
      char *value = p[2] != '\0' ? p + 3 : p + 2;  // the colon itself is not tested
      char *end = strchr(value, '-');
      if (end != nullptr) *end = '\0';
      return value;
    }
    // Skipping two characters moves past the dash and its key letter, so the next search starts
    // inside the value text.
    p += 2;
  }
  g_value[0] = '\0';
  return g_value;
}

int bi2_atoi_version(const char *text, int32_t *major, int32_t *minor, int32_t *build) {
  int32_t *out[3] = {major, minor, build};
  // The outputs are zeroed first, so any number the text doesn't supply stays 0.
  for (auto *o : out) *o = 0;
  int count = 0;
  const char *p = text;
  // Parses up to three decimal numbers separated by runs of dots and returns how many were stored.
  // "1.2.3" gives 1, 2, 3 with result 3, and "4" gives 4, 0, 0 with result 1. Text that isn't a
  // number ends parsing with the count so far.
  while (count < 3) {
    while (*p == '.') ++p;
    if (*p == '\0') return count;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(p, &end, 10);
    // ERANGE catches overflow of long itself. The explicit bounds reject values that fit in long
    // but not in int32_t, where long is wider than 32 bits.
    if (end == p || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
      DBG_ASSERT_REPORT();
      return count;
    }
    *out[count++] = static_cast<int32_t>(v);
    p = end;
  }
  return count;
}
