// Fuzz target: arbitrary bytes as the boot environment script of a container, walked line by line
// and applied (fw_setenv only recorded, never run). The walk stays within the script and its
// terminating zero byte, which update reads the part into, and counts the whole chunk.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbg-tools/dbg_print.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    setenv("APPCORE_COMMAND_NORUN", "1", 1);
    dbg_set_output_level(0);
    return true;
  }();
  (void)ready;
  UPDATE_CTX_TYPE ctx{};
  UPDATE_TRANSFER_TYPE tr{};
  tr.ptCtx = &ctx;
  BI2_FILE_TYPE file{};
  file.iFd = -1;
  file.pvUser = &tr;
  auto *text = static_cast<uint8_t *>(malloc(size + 1));
  if (size > 0) memcpy(text, data, size);
  text[size] = '\0';
  const int r = fu_parse_env_lines(&file, text, static_cast<uint32_t>(size));
  free(text);
  if (r != 0 || tr.dwBytes != size || tr.dwBlocks != 1) abort();
  return 0;
}
