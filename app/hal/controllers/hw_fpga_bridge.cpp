// The Linux test bridge: "bridge" joins the test's network interface with the FPGA's VLAN interface
// "eth0_2.<vid>" of the current connection, both at MTU 1590. The tools run one after another with
// argument vectors; their exit statuses are not examined. The test interface name comes from
// test_ctrl's message and never reaches a command unless it is a plain interface name.
#include <cstdio>
#include <cstring>

#include "common_lib/outside_program.h"
#include "hal/controllers/hw_fpga.h"

namespace {

constexpr uint16_t TEST_IF_NAME = 20;
constexpr unsigned TEST_IF_FIELD = 20;
constexpr unsigned IF_NAME_MAX = 15;
constexpr unsigned VLAN_IF_SIZE = 20;
constexpr unsigned MAX_ARGS = 6;

// Stand-ins for the names of one bridge.
constexpr const char *TEST_IF = "<test interface>";
constexpr const char *VLAN_IF = "<vlan interface>";
constexpr const char *VID = "<vid>";

using Command = const char *const[MAX_ARGS];

const Command CREATE[] = {
    {"brctl", "addbr", "bridge"},
    {"brctl", "setfd", "bridge", "1"},
    {"brctl", "stp", "bridge", "0"},
    {"ifconfig", "bridge", "mtu", "1590", "up"},
    {"vconfig", "add", "eth0_2", VID},
    {"brctl", "addif", "bridge", VLAN_IF},
    {"ifconfig", VLAN_IF, "mtu", "1590", "up"},
    {"ifconfig", TEST_IF, "down"},
    {"brctl", "addif", "bridge", TEST_IF},
    {"ifconfig", TEST_IF, "mtu", "1590", "up"},
};

const Command REMOVE[] = {
    {"ifconfig", TEST_IF, "down"},
    {"brctl", "delif", "bridge", TEST_IF},
    {"ifconfig", TEST_IF, "mtu", "1590", "up"},
    {"ifconfig", VLAN_IF, "down"},
    {"brctl", "delif", "bridge", VLAN_IF},
    {"vconfig", "rem", VLAN_IF},
    {"ifconfig", "bridge", "down"},
    {"brctl", "delbr", "bridge"},
};

bool mentions(const Command &c, const char *what) {
  for (const char *a : c) {
    if (a == what) return true;
  }
  return false;
}

template <size_t N>
void run_all(const Command (&commands)[N]) {
  const FPGA_HW_MEM_TYPE *mem = fpga_mem();
  char test_if[IF_NAME_MAX + 1] = "";
  const bool with_test_if =
      fpga_test_interface_name(&msg_bytes(&mem->a1tCallingInstance[0].tTestReq)[TEST_IF_NAME], test_if);
  if (!with_test_if) FPGA_LOG("no test interface kept: the bridge is handled without it");
  const unsigned vid = (mem->tVlanCurrent[1] << 8) | mem->tVlanCurrent[2];
  char vid_text[8];
  snprintf(vid_text, sizeof vid_text, "%u", vid);
  char vlan_if[VLAN_IF_SIZE];
  snprintf(vlan_if, sizeof vlan_if, "eth0_2.%u", vid);
  for (const Command &c : commands) {
    if (!with_test_if && mentions(c, TEST_IF)) continue;
    const char *argv[MAX_ARGS] = {};
    for (size_t i = 0; i < MAX_ARGS && c[i] != nullptr; ++i) {
      argv[i] = c[i] == TEST_IF ? test_if : c[i] == VLAN_IF ? vlan_if : c[i] == VID ? vid_text : c[i];
    }
    outside_program_run(argv);
  }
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

void fpga_bridge_create() { run_all(CREATE); }

void fpga_bridge_remove() { run_all(REMOVE); }
