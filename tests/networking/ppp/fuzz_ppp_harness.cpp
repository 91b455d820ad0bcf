// The harness of ppp_ctrl's and pptp_ctrl's fuzz targets: the PPP code as either row, its messages as
// its queue delivers them, above all pppd's (or pptp's) reports (packet lines, PPPoE discovery
// lines, the connection record with the authentication acknowledge's rates and line id), the texts
// of the ip-up, ip-down, ipv6-up and ipv6-down scripts, and the IPv6 events (addresses, router
// advertisements, registration answers, the AFTR lookup's answer). The input is a run of messages
// in the harnesses' frame form (fuzz_each_message). Before them VL 3 (a line of the row's kind over
// eth0) has its lower layer up and its program "started" (the ctrl process is recorded only), so
// that the reports reach the log evaluation and the IP machine; VL 5 (DS-Lite with an AFTR name) has
// its lower layer up and waits for its IPv6 registration. The network seam records its commands.
// After every message (for its line) and every input (for all): the line-id fields end inside
// their 50 bytes, the interface name is the line's own.
#include "networking/ppp/fuzz_ppp_harness.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_chain.h"
#include "fuzz/fuzz_support.h"
#include "networking/ppp/source/ppp_module.h"
#include "support/netsys_record.h"

namespace {

bool g_ready = false;
testsupport::NetsysRecord *g_net = nullptr;

void setup(uint8_t own) {
  fuzz_sandbox(own == IPC_PPP_CTRL ? "ppp_ctrl_messages" : "pptp_ctrl_messages");
  fuzz_become(own, {IPC_TIMER, IPC_BRIDGE, IPC_VL_CTRL, IPC_TRACE_CTRL, IPC_DNS_CTRL, IPC_HAL_CTRL, IPC_TCPDUMP,
                    IPC_IP_CTRL, IPC_IPV6E_CTRL, IPC_DNSLOOKUP});
  program_set_starter(program_starter_forking_nothing);
  g_net = new testsupport::NetsysRecord();
  g_ready = true;
}

void deliver(LX_MSG_TYPE *m) {
  ppp_evaluate_msg(&m);
  release_msg(&m);
}

void chain(uint8_t vl, uint8_t event, uint8_t sender, const char *ifname) {
  VL_IP_INFO_TYPE line{};
  if (ifname != nullptr) {
    strcpy(line.acIfName, ifname);
    // The route gateway, where a PPTP line's tunnel server is.
    const uint8_t gateway[] = {1, 100, 51, 198};
    memcpy(&line.tGateway2, gateway, sizeof gateway);
  }
  deliver(fuzz_chain_msg(vl, event, sender, ifname != nullptr ? &line : nullptr));
}

void check_instance(const PPP_INST_TYPE &i) {
  if (strnlen(i.acLineId, sizeof i.acLineId) == sizeof i.acLineId) abort();
  if (strnlen(i.acHashedLineId, sizeof i.acHashedLineId) == sizeof i.acHashedLineId) abort();
  if (i.dwVlId == 3 && i.boStatsRegistered && strcmp(i.tIpInfo.acIfName, "ppp3") != 0) abort();
  if (i.dwVlId == 5 && i.boStatsRegistered && strcmp(i.tIpInfo.acIfName2, "ppp5") != 0) abort();
}

void check_instances() {
  for (const PPP_INST_TYPE &i : ppp_module()->a1tInst) check_instance(i);
}

// A message changes the instance of its line only: that one is checked after it, every one after
// the input.
void handle(LX_MSG_TYPE *m) {
  const uint8_t vl = m->tCtrl.bVlId;
  deliver(m);
  if (vl < NOF_VIRTUAL_LINES) check_instance(ppp_module()->a1tInst[vl]);
}

}  // namespace

int ppp_fuzz_input(uint8_t own, const uint8_t *data, size_t size) {
  if (!g_ready) setup(own);
  ppp_module_init(own);
  const uint8_t kind = own == IPC_PPP_CTRL ? 1 : 2;  // the connection type of the row's lines
  const uint8_t lower = own == IPC_PPP_CTRL ? IPC_BRIDGE : IPC_IP_CTRL;
  ALL_CONF_TYPE &c = ppp_module()->tConfiguration;
  ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[2];
  ap.bAccess = 3;
  ap.tSettings.bMode = 2;
  c.bAccessProfileI = 2;
  c.ptSelectedAccessProfile.set(&ap);
  update_access_mode_flags(&c);
  c.a1tVirtualProfile[3].bConnectionType = kind;
  c.a1tVirtualProfile[3].tServices.bRemoteManagement = 1;
  c.a1tPppProfile[0].bFixedAddress = 1;
  strcpy(c.a1tPppProfile[0].acUserName, "user@example.net");
  c.a1tVirtualProfile[5].bConnectionType = kind;
  c.a1tVirtualProfile[5].bIpVersion = 3;
  c.a1tVirtualProfile[5].tAftr.bAftrNameConfigured = 1;
  strcpy(c.a1tVirtualProfile[5].tAftr.acAftrName, "aftr.example.test");
  g_net->clear();
  for (uint8_t vl : {3, 5}) {
    chain(vl, CC_EV_ACTIVATE, IPC_VL_CTRL, nullptr);
    chain(vl, CC_EV_ACTIVATED, lower, "eth0");
  }
  fuzz_each_message(data, size, handle);
  check_instances();
  fuzz_drain(nullptr);
  return 0;
}
