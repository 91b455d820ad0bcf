// Fuzz target: the listing entries the update checks read (MSG_CE_VL_COMMON 7 from ncftpls): the
// firmware name reader and the configuration name reader.
//
// Input: byte 0 bit 0 the reader (0 firmware, 1 configuration), bit 1 the "found" byte; the rest is
// the entry text as the message carries it (any bytes, with or without an end).
//
// The state is 0 or 1; a configuration name taken is shorter than 60 characters, ends in its field
// and is zero-filled; what is not taken leaves the found version and name alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool config = (data[0] & 1) != 0;
  const bool matched = (data[0] & 2) != 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;
  const uint8_t version[3] = {1, 1, 0};
  if (!config) {
    uint8_t status[FW_UPDATE_STATUS_SIZE] = {2, 0xAA, 0xAA, 0xAA};
    update_check_fw_entry(status, matched, text, n, "K0713");
    if (status[0] > 1) abort();
    if (status[0] == 0 && (status[1] != 0xAA || status[2] != 0xAA || status[3] != 0xAA)) abort();
    if (status[0] == 1 && (status[1] > 99 || status[2] > 99 || status[3] > 99)) abort();
    return 0;
  }
  uint8_t status[CONFIG_UPDATE_STATUS_SIZE];
  memset(status, 0xAA, sizeof status);
  status[0] = 2;
  update_check_config_entry(status, matched, text, n, "K713", version);
  if (status[0] > 1) abort();
  const uint8_t *name = &status[CFG_NAME_AT];
  if (status[0] == 0) {
    for (size_t i = 1; i < CONFIG_UPDATE_STATUS_SIZE; ++i) {
      if (status[i] != 0xAA) abort();
    }
    return 0;
  }
  const size_t len = strnlen(reinterpret_cast<const char *>(name), CFG_NAME_SIZE);
  if (len >= CFG_NAME_SIZE) abort();
  for (size_t i = len; i < CFG_NAME_SIZE; ++i) {
    if (name[i] != 0) abort();
  }
  if (memcmp(&status[CFG_VERSION_AT], version, 3) != 0) abort();
  return 0;
}
