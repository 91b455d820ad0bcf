// The Linux test bridge: "bridge" joins the test's network interface with the FPGA's VLAN interface
// "eth0_2.<vid>" of the current connection, both at MTU 1590. The steps run one after another
// through the network seam; their exit statuses are not examined. The test interface name comes from
// test_ctrl's message and never reaches a command unless it is a plain interface name.
#include <cstdio>
#include <cstring>

#include "common_lib/net/netsys_ops.h"
#include "hal/controllers/hw_fpga.h"

namespace {

constexpr uint16_t TEST_IF_NAME = 20;
constexpr unsigned TEST_IF_FIELD = 20;
constexpr unsigned IF_NAME_MAX = 15;
constexpr unsigned VLAN_IF_SIZE = 20;
constexpr const char *BRIDGE = "bridge";
constexpr const char *VLAN_BASE = "eth0_2";
constexpr int BRIDGE_MTU = 1590;

// The names of the current connection's bridge ports: the VLAN interface always, the test
// interface when test_ctrl's message named a usable one.
struct Ports {
  char acTestIf[IF_NAME_MAX + 1] = "";
  char acVlanIf[VLAN_IF_SIZE] = "";
  unsigned uVid = 0;
  bool boTestIf = false;
};

Ports ports() {
  const FPGA_HW_MEM_TYPE *mem = fpga_mem();
  Ports p;
  p.boTestIf = fpga_test_interface_name(&msg_bytes(&mem->a1tCallingInstance[0].tTestReq)[TEST_IF_NAME], p.acTestIf);
  if (!p.boTestIf) FPGA_LOG("no test interface kept: the bridge is handled without it");
  p.uVid = (mem->tVlanCurrent[1] << 8) | mem->tVlanCurrent[2];
  snprintf(p.acVlanIf, sizeof p.acVlanIf, "%s.%u", VLAN_BASE, p.uVid);
  return p;
}

}  // namespace

bool fpga_test_interface_name(const uint8_t *field, char *out) {
  const void *end = memchr(field, 0, TEST_IF_FIELD);
  if (end == nullptr) return false;
  const size_t n = static_cast<const uint8_t *>(end) - field;
  if (n == 0 || n > IF_NAME_MAX || field[0] == '-') return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t ch = field[i];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter && !(ch >= '0' && ch <= '9') && ch != '_' && ch != '.' && ch != '-') return false;
  }
  if ((n == 1 && field[0] == '.') || (n == 2 && field[0] == '.' && field[1] == '.')) return false;
  memcpy(out, field, n + 1);
  return true;
}

void fpga_bridge_create() {
  const Ports p = ports();
  netsys_bridge_add(BRIDGE);
  netsys_link_up_mtu(BRIDGE, BRIDGE_MTU);
  netsys_vlan_add(VLAN_BASE, static_cast<int>(p.uVid));
  netsys_bridge_port(BRIDGE, p.acVlanIf, true);
  netsys_link_up_mtu(p.acVlanIf, BRIDGE_MTU);
  if (p.boTestIf) netsys_bridge_port_down_up(BRIDGE, p.acTestIf, true, BRIDGE_MTU);
}

void fpga_bridge_remove() {
  const Ports p = ports();
  if (p.boTestIf) netsys_bridge_port_down_up(BRIDGE, p.acTestIf, false, BRIDGE_MTU);
  netsys_link_down(p.acVlanIf);
  netsys_bridge_port(BRIDGE, p.acVlanIf, false);
  netsys_vlan_del(p.acVlanIf);
  netsys_link_down(BRIDGE);
  netsys_bridge_del(BRIDGE);
}
