// The configuration chain end to end: the menu's baseline configuration applied by main_ctrl, the
// six copy holders and every link of the chain, and acknowledged by the last link only.
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Topology;

// Runs a fixture of session commands; every expectation in it must hold.
void run_fixture(testsupport::Menu &menu, const std::string &file) {
  std::ifstream in(testsupport::source_path(file));
  ASSERT_TRUE(in) << file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("expect", 0) == 0) {
      ASSERT_TRUE(menu.check(line));
    } else {
      menu.command(line);
    }
  }
}

// Every holder's digest as it logged it once the full configuration was complete.
std::map<std::string, std::string> digests(const std::string &err) {
  std::map<std::string, std::string> out;
  static const std::regex re("CF configuration digest of ([a-z0-9_]+): ([0-9a-f]{16})");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

const std::set<std::string> kHolders = {
    // main_ctrl and the copy holders it serves
    "main_ctrl", "trace_ctrl", "mp_ctrl", "event", "tr069_ctrl", "qrcode_ctrl", "dns_ctrl",
    // the chain
    "test_ctrl", "sv_ctrl", "vl_ctrl", "pptp_ctrl", "ip_ctrl", "ppp_ctrl", "bridge", "if_ctrl", "if_ctrl_base_main",
    "if_ctrl_vlan", "pl_ctrl", "hal_ctrl"};

TEST(ConfigurationChain, EveryHolderKeepsTheSameCopyAndTheMenuGetsOneAnswerPerMessage) {
  Topology app({.rows = testsupport::kAllRows, .menu = testsupport::kHandshake});
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  ASSERT_NO_FATAL_FAILURE(run_fixture(menu, "tests/main_ctrl/fixtures/baseline_configuration.txt"));

  std::map<std::string, std::string> d;
  app.wait_until([&] { return (d = digests(app.log())).size() >= kHolders.size(); });
  std::set<std::string> names;
  for (const auto &[name, digest] : d) names.insert(name);
  EXPECT_EQ(names, kHolders);
  for (const auto &[name, digest] : d) EXPECT_EQ(digest, d["main_ctrl"]) << name;

  // A list that breaks off at an unknown item: what was applied before it is acknowledged, and
  // the item is reported once along the whole chain.
  menu.command("sendhex 6D000E00050002000009094600035F000102");
  EXPECT_TRUE(menu.check("expect MSG_MC_CONFIGURATION_SET hex@15=00000909010000"));
  EXPECT_EQ(menu.wait_count("MSG_MC_CONFIGURATION_SET", 4, 5000, 300), 4u);
  EXPECT_EQ(menu.count_rx("MSG_MC_DEVICE_CONFIG_SET"), 1u);
  EXPECT_EQ(menu.count_rx("MSG_MC_STORAGE_PATH_SET"), 1u);
  EXPECT_EQ(menu.count_rx("MSG_MC_FULL_CONFIGURATION_SET"), 1u);
  const std::string err = app.log();
  size_t unknown = 0;
  for (size_t at = err.find("unknown CONFIGURATION_TYPE_ID"); at != std::string::npos;
       at = err.find("unknown CONFIGURATION_TYPE_ID", at + 1)) {
    ++unknown;
  }
  EXPECT_EQ(unknown, 1u) << err;
}

}  // namespace
