// Fuzz target: ip_ctrl's messages as its queue delivers them, above all the DHCP client script's
// texts (lease, offer MAC, options 143 and 144) that carry what a DHCP server sent, and the IPv6
// events of ipv6e_ctrl with what routers advertised. The input is a run of messages in the
// harnesses' frame form (fuzz_each_message). Before them, VL 3 (DHCP client, eth0) waits for its
// lease with the client started, VL 4 (static 192.0.2.1/24, eth1) is up and VL 5 (DS-Lite with a
// configured AFTR, eth2) waits for its IPv6 registration, so that the texts reach the lease reader
// and the chain and IPv6 events reach every machine. No program runs (the ctrl processes are
// recorded only) and the network seam records its commands. After every message: at most ten
// routes anywhere, and only plain interface names in the records the commands take their names
// from.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_chain.h"
#include "fuzz/fuzz_support.h"
#include "networking/ip/ip_ctrl/ip_ctrl.h"
#include "support/netsys_record.h"

namespace {

bool g_ready = false;
testsupport::NetsysRecord *g_net = nullptr;

void setup() {
  fuzz_sandbox("ip_ctrl_messages");
  fuzz_become(IPC_IP_CTRL, {IPC_TIMER, IPC_PPTP_CTRL, IPC_PPP_CTRL, IPC_VL_CTRL, IPC_TRACE_CTRL, IPC_DNS_CTRL,
                            IPC_IF_CTRL, IPC_IPV6E_CTRL, IPC_DNSLOOKUP});
  program_set_starter(program_starter_forking_nothing);
  g_net = new testsupport::NetsysRecord();
  g_ready = true;
}

void deliver(LX_MSG_TYPE *m) {
  ip_evaluate_msg(&m);
  release_msg(&m);
}

void chain(uint8_t event, uint8_t vl, uint8_t sender, const char *ifname) {
  VL_IP_INFO_TYPE line{};
  if (ifname != nullptr) {
    strcpy(line.acIfName, ifname);
    strcpy(line.acIfName2, ifname);
  }
  deliver(fuzz_chain_msg(vl, event, sender, ifname != nullptr ? &line : nullptr));
}

void check_instances() {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    const IP_INSTANCE_TYPE *i = ip_inst_of(vl);
    if (i->tLine.bNofRoutes > VL_IP_NOF_ROUTES || i->tIpv4.tLease.bNofRoutes > VL_IP_NOF_ROUTES) abort();
    for (const char *name : {i->tLine.acIfName, i->tLine.acIfName2}) {
      if (name[0] != '\0' && !ip_if_name_ok(name, VL_IP_IF_NAME_SIZE)) abort();
    }
  }
}

void handle(LX_MSG_TYPE *m) {
  deliver(m);
  check_instances();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) setup();
  ip_init();
  // The harness stands in for the configuration chain: the copy is the process's own.
  auto *conf = const_cast<ALL_CONF_TYPE *>(ip_conf());
  memset(conf, 0, sizeof *conf);
  VIRTUAL_PROFILE_TYPE *dhcp = conf_vl_record(conf, 3);
  dhcp->tIpv4.bAddrMode = IP_MODE_DHCP_CLIENT;
  dhcp->tDhcpClient.wTimeout.set(30);
  dhcp->tDhcpOptionNumbered.bNumber = 255;
  VIRTUAL_PROFILE_TYPE *fixed = conf_vl_record(conf, 4);
  fixed->tIpv4.bAddrMode = IP_MODE_STATIC;
  ip_addr_str_to_numb(&fixed->tIpv4.tAddress, "192.0.2.1");
  ip_addr_str_to_numb(&fixed->tIpv4.tNetmask, "255.255.255.0");
  VIRTUAL_PROFILE_TYPE *dslite = conf_vl_record(conf, 5);
  dslite->bIpVersion = IP_VERSION_DS_LITE;
  strcpy(dslite->tAftr.acAftrName, "aftr.example.test");
  dslite->tAftr.bAftrNameConfigured = 1;
  g_net->clear();
  chain(CC_EV_ACTIVATE, 3, IPC_VL_CTRL, nullptr);
  chain(CC_EV_ACTIVATED, 3, IPC_PPP_CTRL, "eth0");
  chain(CC_EV_ACTIVATE, 4, IPC_VL_CTRL, nullptr);
  chain(CC_EV_ACTIVATED, 4, IPC_PPP_CTRL, "eth1");
  chain(CC_EV_ACTIVATE, 5, IPC_VL_CTRL, nullptr);
  chain(CC_EV_ACTIVATED, 5, IPC_PPP_CTRL, "eth2");
  fuzz_each_message(data, size, handle);
  fuzz_drain(nullptr);
  return 0;
}
