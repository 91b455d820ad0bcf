// Fuzz target: dns_ctrl's messages as its queue delivers them. The input is a sequence of
// messages, each a kind byte (low two bits: 0 MSG_CC_DNS_COMMON, 1 MSG_CE_DNSMASQ_COMMON,
// 2 MSG_EXPIRY, 3 MSG_CC_COMMON), a length byte n (cut to 40) and n bytes from message byte 4 on
// (control block, event, body); the body is n - 11 bytes long. No program runs: the forwarder's
// start is recorded only, so the reports of dnsmasq the input makes up must be refused.
// After every message the resolver and hosts files hold exactly what the tables say.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common_lib/program_record.h"
#include "base/root_path.h"
#include "fuzz/fuzz_support.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"

namespace {

bool g_ready = false;

void setup() {
  fuzz_sandbox("dns_ctrl_messages");
  if (mkdir(root_path("/etc").c_str(), 0700) != 0) abort();
  fuzz_become(IPC_DNS_CTRL, {});
  program_set_starter(program_starter_forking_nothing);
  g_ready = true;
}

// The file's text; empty when there is none. Read after every message: plain reads, no streams.
std::string file(const char *device_path) {
  std::string text;
  const int fd = open(root_path(device_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

void deliver(uint16_t type, const uint8_t *from4, size_t n) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(n > 11 ? n - 11 : 0));
  memcpy(msg_bytes(m) + 4, from4, n);
  dns_evaluate_msg(&m);
  release_msg(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) setup();
  dns_init();
  static constexpr uint16_t kTypes[4] = {MSG_CC_DNS_COMMON, MSG_CE_DNSMASQ_COMMON, MSG_EXPIRY, MSG_CC_COMMON};
  size_t at = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at + 2 <= size; ++count) {
    const uint16_t type = kTypes[data[at] & 3];
    size_t n = data[at + 1];
    at += 2;
    if (n > 40) n = 40;
    if (n > size - at) n = size - at;
    deliver(type, data + at, n);
    at += n;
    const DNS_CTRL_BLOCK_TYPE *b = dns_block();
    if (file("/etc/resolv.conf") != dns_resolv_conf_text(b->a1tServer)) abort();
    if (file("/etc/hosts") != dns_hosts_text(b->a1tHost)) abort();
    // No made-up report may name a living process to be ended (the harness has no children: what
    // the record takes is no process at all).
    if (b->tDnsmasq.tProgram != 0 && kill(b->tDnsmasq.tProgram, 0) == 0) abort();
  }
  fuzz_drain(nullptr);
  return 0;
}
