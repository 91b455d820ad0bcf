/*
 * Reads the Ethernet port tests' controller queue and common-message event from the current test,
 * and checks interface names before they are used.
 */
#include "test/ethernet/source/test_eth_port_peer.h"

#include "base/byteorder.h"
#include "kerdosem/source/process_table.h"

bool eth_port_controller_queue(uint32_t *queue) {
  const uint8_t *info = reinterpret_cast<const uint8_t *>(&ptTest->ptInst->tServiceInfoA);
  *queue = get_be32(info + ETH_PORT_CONTROLLER_AT);
  return *queue < NOF_IPC_IDS;
}

uint16_t eth_port_ce_event() {
  const LX_MSG_TYPE *m = ptTest->ptMsg;
  if (msg_body_length(m) < 2) return 0;
  return get_be16(m->abBody);
}

bool eth_interface_name(const char *field, std::size_t size, char (&out)[16]) {
  // Cleared first, so every false return leaves out as "".
  for (char &c : out) c = '\0';
  std::size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  // n == size means the field holds no terminator; n >= 16 leaves no room for out's terminator, so
  // 15 characters is the longest accepted name.
  if (n == 0 || n == size || n >= sizeof out) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = field[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  if ((n == 1 && field[0] == '.') || (n == 2 && field[0] == '.' && field[1] == '.')) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = field[i];
  return true;
}
