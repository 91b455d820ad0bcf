// Fuzz target: what stage two's flash inventory reads from sysfs: the names of the MTD partitions
// ("/sys/class/mtd/mtd<N>/name") and of the UBI volumes ("/sys/class/ubi/ubi0_<V>/name") with the
// volumes' sizes ("data_bytes", "usable_eb_size"). The input is a run of files, each a byte that
// picks the file (its low bits: 0-7 the name of mtd0..mtd7, 8-11 the name of ubi0_0..ubi0_3,
// 12-15 data_bytes and 16-19 usable_eb_size of ubi0_0..ubi0_3; a file not given is missing), a
// length byte and that many bytes of content. No partition or volume device exists, so nothing is
// opened.
//
// A partition row takes the number of a name file only when its first line (without its line end)
// is the row's name or a leading part of it; a volume row only for its whole name; a size is taken
// only when the file's text begins with the size as decimal digits below 2^32.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "dbg-tools/dbg_print.h"
#include "fuzz/fuzz_support.h"
#include "update/flash_ops.h"

namespace {

constexpr int MTD_FILES = 8;
constexpr int UBI_VOLUMES = 4;
constexpr int FILES = MTD_FILES + 3 * UBI_VOLUMES;
const char *const UBI_ATTRIBUTES[] = {"name", "data_bytes", "usable_eb_size"};

std::string g_content[FILES];
bool g_given[FILES];

std::string path_of(int file) {
  char p[64];
  if (file < MTD_FILES) {
    snprintf(p, sizeof p, "/sys/class/mtd/mtd%d/name", file);
  } else {
    const int k = file - MTD_FILES;
    snprintf(p, sizeof p, "/sys/class/ubi/ubi0_%d/%s", k % UBI_VOLUMES, UBI_ATTRIBUTES[k / UBI_VOLUMES]);
  }
  return p;
}

// The first line of a file, without the non-printable characters at its end (as the reader trims).
std::string trimmed_first_line(const std::string &content) {
  std::string line = content.substr(0, content.find('\n') == std::string::npos ? content.size() : content.find('\n') + 1);
  while (!line.empty() && !isprint(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

void check_partitions() {
  for (int i = 0; i < FLASH_FIRST_UBI; ++i) {
    const MTD_PARTITION_TYPE *p = mtd_partition(i);
    if (p->iMtdNum < 0) continue;
    if (p->iMtdNum >= MTD_FILES || !g_given[p->iMtdNum]) abort();
    // Only the first line is read: it is the row's name or a leading part of it.
    const std::string line = trimmed_first_line(g_content[p->iMtdNum]);
    const bool found = !line.empty() && line.size() <= strlen(p->pcName) &&
                       strncmp(p->pcName, line.data(), line.size()) == 0;
    if (!found) abort();
  }
}

void check_volumes() {
  for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT; ++i) {
    const UBI_VOLUME_TYPE *v = ubi_volume(i);
    if (v->iVolId < 0) continue;
    if (v->iUbiNum != 0 || v->iVolId >= UBI_VOLUMES || !g_given[MTD_FILES + v->iVolId]) abort();
    if (trimmed_first_line(g_content[MTD_FILES + v->iVolId]).substr(0, 128) != v->pcName) abort();
    for (int a = 1; a < 3; ++a) {
      const int file = MTD_FILES + a * UBI_VOLUMES + v->iVolId;
      const uint32_t n = ubi_read_sysfs_number(i, UBI_ATTRIBUTES[a]);
      if (n == 0) continue;
      // The number read is the first digits of the file, after blanks.
      const std::string c = g_content[file].substr(0, 32);  // one read of at most 32 bytes
      size_t at = 0;
      while (at < c.size() && isspace(static_cast<unsigned char>(c[at]))) ++at;
      if (at < c.size() && c[at] == '+') ++at;
      uint64_t want = 0;
      size_t digits = 0;
      while (at < c.size() && isdigit(static_cast<unsigned char>(c[at])) && digits < 20) {
        want = want * 10 + static_cast<uint64_t>(c[at++] - '0');
        ++digits;
      }
      if (!g_given[file] || digits == 0 || (digits < 20 && want != n)) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("flash_inventory");
    dbg_set_output_level(0);
    for (const char *d : {"/sys", "/sys/class", "/sys/class/mtd", "/sys/class/ubi", "/dev"}) mkdir((r + d).c_str(), 0700);
    for (int n = 0; n < MTD_FILES; ++n) mkdir((r + "/sys/class/mtd/mtd" + std::to_string(n)).c_str(), 0700);
    for (int v = 0; v < UBI_VOLUMES; ++v) mkdir((r + "/sys/class/ubi/ubi0_" + std::to_string(v)).c_str(), 0700);
    return r;
  }();
  static bool written[FILES];  // the files on disk: only what changes is written or removed
  for (int f = 0; f < FILES; ++f) {
    g_given[f] = false;
    g_content[f].clear();
  }
  size_t at = 0;
  while (at + 2 <= size) {
    const int file = data[at] % FILES;
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    g_given[file] = true;
    g_content[file].assign(reinterpret_cast<const char *>(data + at), n);
    at += n;
  }
  for (int f = 0; f < FILES; ++f) {
    if (g_given[f]) {
      fuzz_write_file(path_of(f), reinterpret_cast<const uint8_t *>(g_content[f].data()), g_content[f].size());
    } else if (written[f]) {
      unlink(root_path(path_of(f)).c_str());
    }
    written[f] = g_given[f];
  }
  mtd_inventory();
  check_partitions();
  // The volumes' numbers as the inventory finds them, and their sizes.
  ubi_inventory();
  check_volumes();
  return 0;
}
