// Fuzz target: arbitrary bytes as a container file, opened, checked and read through every reader
// operation. A broken container must be refused or read within its buffers, never crash.
//
// Input: byte 0 picks the mode, the rest is the file. Mode 0 (even) makes every CRC of the file
// right for what it covers before the reader sees it (each part's, then the extension's, then the
// header's, since the part CRCs lie in the entries), so that mutated containers get past the CRC
// checks to the parts, the windows and the dump; mode 1 (odd) keeps the file as it is, for the CRC
// checks themselves.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t HEADER = sizeof(BI2_HEADER_TYPE);
constexpr size_t ENTRY = sizeof(BI2_PART_ENTRY_TYPE);

std::string g_path;
int g_null = -1;

void setup() {
  g_path = fuzz_sandbox("bi2_reader") + "/c.bi5";
  g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dbg_set_output_level(0);  // the texts are tested elsewhere; here only memory safety counts
}

constexpr uint32_t CHUNK = 300;

// A chunk handed on lies within the buffer given for it.
int consume(BI2_FILE_TYPE *, uint8_t *, uint32_t n) {
  if (n == 0 || n > CHUNK) abort();
  return 0;
}

// The part's CRC over its data in whole blocks, when the file holds them all.
void fix_part_crc(std::vector<uint8_t> &f, size_t entry_at) {
  auto *e = reinterpret_cast<BI2_PART_ENTRY_TYPE *>(&f[entry_at]);
  const uint64_t offset = e->dwDataOffset.get();
  const uint64_t size = e->dwDataSize.get();
  const uint64_t covered = (size + BI2_CRC_BLOCK - 1) / BI2_CRC_BLOCK * BI2_CRC_BLOCK;
  if (offset + covered > f.size()) return;
  const uint16_t crc = bi2_crc16(f.data() + offset, covered, BI2_CRC_START_PART, 0);
  e->dwCrc = (e->dwCrc.get() & 0xFFFF0000u) | crc;
}

void fix_crcs(std::vector<uint8_t> &f) {
  if (f.size() < HEADER) return;
  auto *h = reinterpret_cast<BI2_HEADER_TYPE *>(f.data());
  const bool extension = (h->bOptions & BI2_OPT_HEADER_EXT_V1) != 0;
  const size_t total = extension ? h->bTotalParts : h->dwPartsCount.get();
  const size_t ext_entries = extension && total > BI2_BASE_PARTS ? (total - BI2_BASE_PARTS) * ENTRY : 0;
  const bool ext_present = extension && total >= BI2_BASE_PARTS && f.size() >= HEADER + ext_entries + 4;
  for (size_t i = 0; i < total && i < BI2_BASE_PARTS; ++i) fix_part_crc(f, offsetof(BI2_HEADER_TYPE, atParts) + i * ENTRY);
  if (ext_present) {
    for (size_t i = BI2_BASE_PARTS; i < total; ++i) fix_part_crc(f, HEADER + (i - BI2_BASE_PARTS) * ENTRY);
    put_le32(&f[HEADER + ext_entries], bi2_crc16(&f[HEADER], ext_entries, BI2_CRC_START_HEADER, 0));
  }
  h = reinterpret_cast<BI2_HEADER_TYPE *>(f.data());
  const uint16_t crc = bi2_crc16(&f[BI2_HEADER_CRC_FROM], HEADER - BI2_HEADER_CRC_FROM, BI2_CRC_START_HEADER, 0);
  h->dwHeaderCrc = (h->dwHeaderCrc.get() & 0xFFFF0000u) | crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_path.empty()) setup();
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) == 0) fix_crcs(file);
  FILE *f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  BI2_FILE_TYPE *c = bi2_open_read(g_path.c_str());
  if (c != nullptr) {
    int32_t a = 0, b = 0;
    uint8_t buf[CHUNK];
    for (uint32_t i = 0; i < c->tHeader.dwPartsCount.get(); ++i) {
      const int32_t id = bi2_entry(c, i)->bId;
      bi2_part_key_value(c, id, 'v');
      bi2_part_key_value(c, id, 'd');
      bi2_read_version_num(c, id, &a, &b);
      if (bi2_part_size(c, id) <= (1u << 20)) bi2_read_part(c, id, consume, buf, sizeof buf);
      bi2_read_part_window(c, id, 10, buf, sizeof buf);
      bi2_part_name(id);
    }
    bi2_check_parts_crc(c);
    bi2_close(&c);
    // The dump prints to standard output.
    fflush(stdout);
    const int saved = dup(1);
    dup2(g_null, 1);
    bi2_dump(g_path.c_str());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  return 0;
}
