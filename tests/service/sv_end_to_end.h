// What the end-to-end tests of sv_ctrl share: the topology of the real appcore with kpeers around
// sv_ctrl, kpeer's rules for vl_ctrl and the menu's service indications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/topology.h"

namespace svtest {

// vl_ctrl as kpeer plays it: every line activation (7) of a VL listed answered with 8 and the VL's line
// record given in hex (VL -1: any VL), every deactivation (9) with 10.
inline std::vector<std::string> vl_line_rules(const std::vector<std::pair<int, std::string>> &records) {
  std::vector<std::string> w = {"--pass-config", "pptp_ctrl"};
  for (const auto &[vl, hex] : records) {
    w.insert(w.end(), {"on", "MSG_CC_COMMON", "ev=7"});
    if (vl >= 0) w.push_back("vl=" + std::to_string(vl));
    w.insert(w.end(), {"reply", "MSG_CC_COMMON", "ev=8", "len=1986", "hex@16=" + hex, ";"});
  }
  w.insert(w.end(), {"on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10", "len=2", ";"});
  return w;
}
inline std::vector<std::string> vl_line_rules(const std::string &record_hex) { return vl_line_rules({{-1, record_hex}}); }

// The line record vl_ctrl reports: address 10.1.0.2/16 (first octet last), its interface name.
inline std::string line_record() {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 1, 10, 0, 0, 255, 255};
  std::copy(std::begin(head), std::end(head), u.begin());
  const std::string ifname = "v0";
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

// A line as vl_ctrl reports it: IPv4 address (dotted order), interface names, IP mode (byte 268), the
// port range of the source translation, and for IPv6 the delegated prefix with its lifetimes and the
// gateway.
struct Line {
  int vl;
  std::vector<uint8_t> addr;
  std::string ifname, ifname2;  // ifname2 "" : the same as ifname
  uint8_t ip_version = 0;
  uint16_t first_port = 0, last_port = 0;
  std::vector<uint8_t> prefix;  // 16 bytes, or none
  uint8_t prefix_length = 0;
  uint32_t preferred = 0, valid = 0;
  std::vector<uint8_t> gateway;  // 16 bytes, or none
};

inline void put_be32_at(std::vector<uint8_t> &u, size_t at, uint32_t v) {
  for (int b = 0; b < 4; ++b) u[at + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
}

// The line's record in hex, as vl_ctrl's MSG_CC_COMMON 8 carries it from message byte 16.
inline std::string record(const Line &l) {
  std::vector<uint8_t> u(1985, 0);
  for (int b = 0; b < 4; ++b) u[6 + b] = l.addr[3 - b];
  const std::string &second = l.ifname2.empty() ? l.ifname : l.ifname2;
  std::copy(l.ifname.begin(), l.ifname.end(), u.begin() + 1752);
  std::copy(second.begin(), second.end(), u.begin() + 1772);
  u[268] = l.ip_version;
  if (l.first_port != 0) {
    u[1980] = 1;
    u[1981] = static_cast<uint8_t>(l.first_port >> 8);
    u[1982] = static_cast<uint8_t>(l.first_port);
    u[1983] = static_cast<uint8_t>(l.last_port >> 8);
    u[1984] = static_cast<uint8_t>(l.last_port);
  }
  if (l.prefix.size() == 16) {
    std::copy(l.prefix.begin(), l.prefix.end(), u.begin() + 110);
    u[127] = l.prefix_length;
    put_be32_at(u, 131, l.preferred);
    put_be32_at(u, 135, l.valid);
  }
  if (l.gateway.size() == 16) {
    u[421] = 1;
    std::copy(l.gateway.begin(), l.gateway.end(), u.begin() + 422);
  }
  return testsupport::hex(u);
}

// vl_ctrl: every activation of one of the lines answered with its record, every deactivation with
// its end.
inline std::vector<std::string> vl_rules(const std::vector<Line> &lines) {
  std::vector<std::pair<int, std::string>> records;
  for (const Line &l : lines) records.emplace_back(l.vl, record(l));
  return vl_line_rules(records);
}

// Every row real but vl_ctrl and test_ctrl, played by kpeer (test_ctrl passes the configuration on
// to sv_ctrl, vl_ctrl answers with line_record()), in a network namespace of the test's own; the
// menu's list selects access profile 3 and holds the items given.
inline testsupport::Spec spec(const std::string &menu_config = "") {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl"};
  s.kpeer_options = {
      {"test_ctrl", {"--pass-config", "sv_ctrl"}},
      {"vl_ctrl", svtest::vl_line_rules(line_record())}};
  s.menu = std::string(testsupport::kHandshake) + "list seq=5\n" + "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n" +
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3\n" + menu_config + "send-list\n";
  s.net.own = true;
  return s;
}

// A MSG_MC_IND of the slot with that event.
inline bool ind(const testsupport::Frame &f, int slot, int event) {
  return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 2 && static_cast<int>(f.inst) == slot && f.b(0) == event;
}

// The slot's indications with these events, in turn.
inline testing::AssertionResult inds(testsupport::Menu &menu, int slot, const std::vector<int> &events,
                                     int ms = 30000) {
  for (int e : events) {
    testing::AssertionResult r = menu.take([&](const testsupport::Frame &f) { return ind(f, slot, e); }, nullptr, ms);
    if (!r) return r << " (MSG_MC_IND " << e << " of slot " << slot << ")";
  }
  return testing::AssertionSuccess();
}

// The list acknowledged, then the end of the full configuration, from which on every holder answers
// the predicates of the configured lines.
inline testing::AssertionResult configured(testsupport::Menu &menu) {
  testing::AssertionResult acked = menu.check("expect-list-ack");
  if (!acked) return acked;
  menu.command("send MSG_MC_FULL_CONFIGURATION_SENT class=5 ev=7");
  return menu.check("expect MSG_MC_FULL_CONFIGURATION_SET class=5 hex@15=0700");
}

// A table of the test's namespace as iptables-save or ip6tables-save prints it.
inline std::string save(testsupport::Topology &t, const char *program, const char *table) {
  return t.run({program, "-t", table}).out;
}

// A file's whole text ("" when it cannot be read); how often a text holds a part.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace svtest
