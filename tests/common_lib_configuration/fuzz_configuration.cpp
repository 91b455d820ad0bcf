// Fuzz target: arbitrary configuration messages applied by main_ctrl, then the forwarded buffer
// by a second holder. The message buffer is exactly as long as the message, so the sanitizer sees
// any read or write past it; and both holders must end with the same store and the same count.
// Input: byte 0 picks the message type (bits 0..6) and whether both stores have had the end of the
// full configuration first (bit 7), so that the items also run the derived updates; the rest is
// the body. The device script of a full configuration is not run (the command seams' record mode).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/configuration.h"

namespace {

constexpr uint16_t TYPES[] = {MSG_MC_CONFIGURATION,          MSG_CC_CONFIGURATION, MSG_MC_DEVICE_CONFIG,
                              MSG_CC_DEVICE_CONFIG,          MSG_MC_STORAGE_PATH,  MSG_CC_STORAGE_PATH,
                              MSG_MC_FULL_CONFIGURATION_SENT, MSG_MC_DATE_TIME};

ALL_CONF_TYPE g_a;
ALL_CONF_TYPE g_b;

bool same_store() {
  const auto *a = reinterpret_cast<const uint8_t *>(&g_a);
  const auto *b = reinterpret_cast<const uint8_t *>(&g_b);
  const std::size_t p = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
  const std::size_t q = p + sizeof g_a.ptSelectedAccessProfile;
  if (memcmp(a, b, p) != 0 || memcmp(a + q, b + q, sizeof(ALL_CONF_TYPE) - q) != 0) return false;
  const ACCESS_PROFILE_TYPE *pa = g_a.ptSelectedAccessProfile.get();
  const ACCESS_PROFILE_TYPE *pb = g_b.ptSelectedAccessProfile.get();
  if ((pa == nullptr) != (pb == nullptr)) return false;
  if (pa == nullptr) return true;
  const long ia = pa - g_a.a1tAccessProfile;
  return ia >= 0 && ia < NOF_ACCESS_PROFILES && ia == pb - g_b.a1tAccessProfile;
}

void complete(ALL_CONF_TYPE *c) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_FULL_CONFIGURATION_SENT, 1);
  set_received_configuration(IPC_IF_CTRL_VLAN, m, c);
  release_msg(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  setenv("APPCORE_ROOT", "/nonexistent-configuration-fuzz-root", 0);
  setenv("APPCORE_COMMAND_NORUN", "1", 0);
  const uint16_t type = TYPES[(data[0] & 0x7F) % (sizeof TYPES / sizeof TYPES[0])];
  const std::size_t body = size - 1 < LX_MSG_MAX_BODY ? size - 1 : LX_MSG_MAX_BODY;
  auto *m = static_cast<LX_MSG_TYPE *>(malloc(LX_MSG_HEADER_SIZE + body));
  memset(m, 0, LX_MSG_HEADER_SIZE);
  m->wMsgTyp = type;
  m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body);
  memcpy(reinterpret_cast<uint8_t *>(m) + LX_MSG_HEADER_SIZE, data + 1, body);
  memset(&g_a, 0, sizeof g_a);
  memset(&g_b, 0, sizeof g_b);
  // The derived flags belong to the process, as in every holder: each store gets them from its own
  // end of the full configuration right before its list.
  const bool completed = (data[0] & 0x80) != 0;
  if (completed) complete(&g_a);
  const uint8_t n1 = set_received_configuration(IPC_MAIN_CTRL, m, &g_a);
  if (completed) complete(&g_b);
  const uint8_t n2 = set_received_configuration(IPC_IF_CTRL_VLAN, m, &g_b);
  if (n1 != n2 || !same_store()) abort();
  free(m);
  return 0;
}
