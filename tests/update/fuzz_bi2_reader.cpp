// Fuzz target: arbitrary bytes as a container file, opened, checked and read through every reader
// operation. A broken container must be refused or read within its buffers, never crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"

namespace {

std::string g_path;
int g_null = -1;

void setup() {
  static char dir[] = "/tmp/appcore-fuzz-bi2-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  g_path = std::string(dir) + "/c.bi5";
  g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dbg_set_output_level(0);  // the texts are tested elsewhere; here only memory safety counts
}

int consume(BI2_FILE_TYPE *, uint8_t *chunk, uint32_t n) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + chunk[i]);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_path.empty()) setup();
  FILE *f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);

  BI2_FILE_TYPE *c = bi2_open_read(g_path.c_str());
  if (c != nullptr) {
    int32_t a = 0, b = 0;
    uint8_t buf[300];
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
