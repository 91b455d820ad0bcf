// Fuzz target: the dispatches of if_ctrl, if_ctrl_vlan and bridge, each fed a run of messages as its
// queue would deliver them (the answers of the layers below, the requests of the layers above, the
// IPTV line check, configuration), with the network seam recording the commands instead of running
// them and every message the processes send read back from the queues.
//
// Input: byte 0 chooses the process (bits 0..1: 0 and 3 if_ctrl, 1 if_ctrl_vlan, 2 bridge) and the
// configuration (bit 2 bridge mode, bit 3 the ISP-box IPTV line, bit 4 two tags with TPID index 1
// outside); then frames of a big-endian u16 size and that many message bytes (from message byte 0).
// Every process must survive every run, and every if_ctrl answer names a virtual line that exists.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "phys/if_ctrl/source/if_ctrl.h"
#include "support/netsys_record.h"

namespace {

constexpr uint8_t PROFILE = 3;
uint8_t g_which = 0;

void configure(ALL_CONF_TYPE &c, uint8_t choice) {
  memset(&c, 0, sizeof c);
  c.tDeviceConfig.abDeviceMac[0] = 0x02;
  ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
  ap.bAccess = 3;
  ap.tSettings.bMode = (choice & 4) != 0 ? 1 : 2;
  ap.tSettings.bIpProfileIndex = 1;
  ap.bPlType = 2;
  ap.bSecondPlType = 7;
  IP_PROFILE_TYPE &ip = c.a1tIpProfile[1];
  ip.atLines[0].atVl[0] = {5, 1};
  ip.atLines[1].atVl[0] = {6, 1};
  ip.abBlock21[0] = 1;
  ip.abBlock21[2] = 9;
  VIRTUAL_PROFILE_TYPE &vl = c.a1tVirtualProfile[5];
  vl.tVlan.bTagCount = (choice & 16) != 0 ? 2 : 1;
  vl.tVlan.atTag[0].wVlanId = 7;
  vl.tVlan.atTag[1].wVlanId = 100;
  vl.tVlan.atTag[1].bTpidIndex = 1;
  vl.bCapture = 1;
  if ((choice & 8) != 0) {
    vl.tDhcpClient.bIspBoxMode = 1;
    vl.bIpVersion = 1;
  }
  c.a1tVirtualProfile[6].tVlan = vl.tVlan;
  c.bAccessProfileI = PROFILE;
  c.ptSelectedAccessProfile.set(&ap);
  update_access_mode_flags(&c);
}

void check_answer(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_IF_CTRL && msg_type(m) == MSG_CC_IF_COMMON && m->tCtrl.bVlId >= NOF_VIRTUAL_LINES) abort();
}

void handle(LX_MSG_TYPE *m) {
  switch (g_which) {
    case 1: if_vlan_dispatch(&m); break;
    case 2: bridge_dispatch(&m); break;
    default: if_ctrl_dispatch(&m);
  }
  fuzz_drain(check_answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static testsupport::NetsysRecord *net = [] {
    fuzz_sandbox("if_ctrl");
    fuzz_become(IPC_IF_CTRL, {IPC_BRIDGE, IPC_VL_CTRL, IPC_IP_CTRL, IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN,
                              IPC_PL_CTRL, IPC_HAL_CTRL, IPC_TCPDUMP, IPC_TRACE_CTRL});
    return new testsupport::NetsysRecord;
  }();
  if (size < 1) return 0;
  net->clear();
  g_which = data[0] & 3;
  // Only the process the input feeds starts anew; the others' records are not read.
  switch (g_which) {
    case 1:
      if_vlan_init();
      configure(*if_vlan_conf(), data[0]);
      break;
    case 2:
      bridge_init();
      configure(*bridge_conf(), data[0]);
      break;
    default:
      if_ctrl_init();
      configure(*if_ctrl_conf(), data[0]);
  }
  fuzz_each_message(data + 1, size - 1, handle);
  return 0;
}
