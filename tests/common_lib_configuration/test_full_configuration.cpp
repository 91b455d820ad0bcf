// The end of the full configuration along the configuration chain: main_ctrl applies the menu's
// messages and checks the boot loader's MAC address with the device script (the stand-in of the
// sandbox root, started for real), pl_ctrl and hal_ctrl apply the forwarded buffers, and hal_ctrl
// answers the menu through trace_ctrl's FIFO. The internal lines and the predicates are compared
// with a dump worked out by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/configuration/source/derived.h"
#include "conf_test_support.h"
#include "support/sandbox.h"

namespace {

using conftest::fresh_copy;
using conftest::make_msg;
using enc::hex;

constexpr uint8_t TOKEN = 0x5C;

struct Predicate {
  const char *name;
  int (*value)();
};

#define P(f) {#f, [] { return static_cast<int>(f()); }}
const Predicate PREDICATES[] = {
    P(copper_mode_is_configured),
    P(eth_mode_is_configured),
    P(shdsl_mode_is_configured),
    P(shdsl_mode_with_atm_is_configured),
    P(shdsl_mode_with_efm_is_configured),
    P(shdsl_mode_with_atm_efm_auto_is_configured),
    P(gpon_mode_is_configured),
    P(xgspon_mode_is_configured),
    P(gfast_mode_is_configured),
    P(lte_mode_is_configured),
    P(bridge_mode_is_configured),
    P(bridge_c_mode_is_configured),
    P(router_mode_is_configured),
    P(configured_data_vl),
    P(configured_voip_vl),
    P(configured_igmp_vl),
    P(configured_opt_vl),
    P(tcpdump_is_configured),
    P(access_mode_changed),
    P(xmd710_vdsl2bond_shdsl_available),
    P(xmd722_sfp_available),
    P(xmd722_sfp_v2_available),
    P(xmd722_sfp_lan_available),
    P(xmd725_sfp_available),
    P(xmd725_bcm_available),
    P(xmd725_bcm_v2_annex_a_available),
    P(xmd725_bcm_v2_annex_b_available),
    P(xmd725_bcm_v2_available),
    P(xmd840_xdsl_bcm_available),
    P(xmd840_basic_xdsl_2g5_available),
    P(xmd840_xpon_available),
    P(xmd840_qrn960_available),
};
#undef P

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// A 185-byte device record: base MAC 00:0A:5E:33:<mac4>:<mac5>, module type 12 under set upper bits.
std::vector<uint8_t> device_record(uint8_t mac4, uint8_t mac5) {
  std::vector<uint8_t> d(185, 0);
  d[0] = 0x31;
  const std::vector<uint8_t> mac = {0x00, 0x0A, 0x5E, 0x33, mac4, mac5};
  std::copy(mac.begin(), mac.end(), d.begin() + 8);
  d[43] = 0xEC;
  return d;
}

class FullConfiguration : public conftest::TraceCtrlTest {
 protected:
  // The device script where mkroot puts it (mkroot itself lays out far more and takes seconds on
  // a busy machine).
  void SetUp() override {
    conftest::TraceCtrlTest::SetUp();
    for (const char *d : {"usr", "usr/appl", "var", "var/log", "var/run"}) mkdir((root / d).c_str(), 0755);
    ASSERT_EQ(symlink(testsupport::source_path("sim/bin/check_uboot_mac").c_str(),
                      (root / "usr/appl/check_uboot_mac").c_str()), 0);
  }

  // One message along the chain: main_ctrl converts it, the others take the forwarded buffer;
  // hal_ctrl takes it as the end of the chain and answers.
  void chain(uint16_t type, const std::vector<uint8_t> &body) {
    LX_MSG_TYPE *m = make_msg(type, body);
    const uint8_t n = set_received_configuration(IPC_MAIN_CTRL, m, main.get());
    EXPECT_EQ(set_received_configuration(IPC_PL_CTRL, m, pl.get()), n);
    EXPECT_EQ(conf_chain_take(IPC_HAL_CTRL, &m, hal.get()), n);
    release_msg(&m);
  }

  void configure(const std::string &fixture, uint8_t mac4, uint8_t mac5) {
    chain(MSG_MC_DEVICE_CONFIG, device_record(mac4, mac5));
    for (const auto &list : enc::parse(conftest::fixture(fixture))) chain(MSG_MC_CONFIGURATION, enc::list_body(list, true));
    chain(MSG_MC_FULL_CONFIGURATION_SENT, {TOKEN});
  }

  // hal_ctrl's answer to the marker, as trace_ctrl reads it from its FIFO after the
  // acknowledgements of the device record and the lists.
  std::string answer() {
    LX_MSG_TYPE *m = take(2000);
    while (m != nullptr && (msg_type(m) == MSG_MC_DEVICE_CONFIG_SET || msg_type(m) == MSG_MC_CONFIGURATION_SET)) {
      release_msg(&m);
      m = take(2000);
    }
    if (m == nullptr) return "no answer";
    char text[96];
    snprintf(text, sizeof text, "%s class %u body %s", msg_type(m) == MSG_MC_FULL_CONFIGURATION_SET ? "MSG_MC_FULL_CONFIGURATION_SET" : "other",
             m->tCtrl.bMsgTypeId, conftest::hex_runs(m->abBody, msg_body_length(m)).c_str());
    release_msg(&m);
    return text;
  }

  // The stand-in's record: its calls ("check_uboot_mac ARG"), and what it did ("check_uboot_mac: ...").
  std::string script_log() { return testsupport::read_file(root / "var/log/check_uboot_mac.log"); }
  std::string script_calls() {
    std::string calls;
    for (const auto &l : lines_of(script_log()))
      if (l.rfind("check_uboot_mac ", 0) == 0) calls += l + "\n";
    return calls;
  }

  std::unique_ptr<ALL_CONF_TYPE> main = fresh_copy();
  std::unique_ptr<ALL_CONF_TYPE> pl = fresh_copy();
  std::unique_ptr<ALL_CONF_TYPE> hal = fresh_copy();
};

TEST_F(FullConfiguration, BaselineGivesTheInternalLinesWorkedOutByHand) {
  configure("baseline.txt", 0x12, 0x01);
  EXPECT_TRUE(conftest::same_store(*main, *pl));
  EXPECT_TRUE(conftest::same_store(*main, *hal));

  std::string out = conftest::dump_lines(*main);
  for (const auto &p : PREDICATES) out += std::string(p.name) + " " + std::to_string(p.value()) + "\n";
  out += "gratuitous_arp_is_configured " + std::to_string(gratuitous_arp_is_configured(main.get())) + "\n";
  testing::internal::CaptureStderr();
  for (unsigned kind = 0; kind <= 50; ++kind)
    out += "physical line " + std::to_string(kind) + ": " +
           std::to_string(get_physic_line_id_from_configuration(static_cast<uint8_t>(kind), main.get())) + "\n";
  testing::internal::GetCapturedStderr();
  out += script_calls();
  out += answer() + "\n";

  const auto expected = lines_of(conftest::fixture("baseline_lines.txt"));
  const auto got = lines_of(out);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(main->bFullConfigRcvd, 1);
}

// Only main_ctrl runs the script, only hal_ctrl answers; the script gets the base MAC less 2 on
// its last two bytes taken as one number.
TEST_F(FullConfiguration, BootLoaderMacIsTheBaseMacLessTwo) {
  struct Case {
    uint8_t mac4, mac5;
    const char *argument;
  };
  const Case cases[] = {
      {0x12, 0x01, "00:0A:5E:33:11:FF"},
      {0x00, 0x00, "00:0A:5E:33:FF:FE"},
      {0x00, 0x02, "00:0A:5E:33:00:00"},
      {0xAB, 0xFF, "00:0A:5E:33:AB:FD"},
  };
  std::string expected_log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    configure("baseline.txt", c.mac4, c.mac5);
    EXPECT_EQ(answer(), "MSG_MC_FULL_CONFIGURATION_SET class 5 body 5c 00");
    expected_log += std::string("check_uboot_mac ") + c.argument + "\n";
    EXPECT_EQ(script_calls(), expected_log);
    EXPECT_NE(script_log().find(std::string("-> ") + c.argument), std::string::npos) << "the stand-in took the address";
  }
  EXPECT_EQ(take(50), nullptr) << "one answer per marker";
}

// A second marker runs the completion again on the unchanged copy: the same lines, the same
// flags, a second check and a second answer.
TEST_F(FullConfiguration, SecondMarkerGivesTheSameLines) {
  configure("baseline.txt", 0x12, 0x01);
  EXPECT_EQ(answer(), "MSG_MC_FULL_CONFIGURATION_SET class 5 body 5c 00");
  const auto before = fresh_copy();
  *before = *main;
  before->ptSelectedAccessProfile.set(&before->a1tAccessProfile[main->bAccessProfileI]);
  chain(MSG_MC_FULL_CONFIGURATION_SENT, {0x07});
  EXPECT_TRUE(conftest::same_store(*main, *before));
  EXPECT_EQ(conftest::dump_lines(*main), conftest::dump_lines(*before));
  EXPECT_EQ(answer(), "MSG_MC_FULL_CONFIGURATION_SET class 5 body 07 00");
  EXPECT_EQ(script_calls(), "check_uboot_mac 00:0A:5E:33:11:FF\ncheck_uboot_mac 00:0A:5E:33:11:FF\n");
  EXPECT_EQ(configured_data_vl(), 0);
  EXPECT_TRUE(router_mode_is_configured());
}

// The digest the holders log is FNV-1a over the copy's bytes, with the selected profile's index in
// place of its pointer: worked out byte by byte here, for copies mostly zero as the real ones are,
// with bytes at and around word boundaries and at both ends, and for one with no zero run at all.
TEST(ConfigurationDigest, IsFnv1aOfTheBytesWithTheSelectedProfileAsItsIndex) {
  const auto fnv = [](uint64_t h, const uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
  };
  const auto reference = [&](const ALL_CONF_TYPE &c) {
    const uint8_t *b = conftest::bytes(&c);
    constexpr std::size_t at = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
    constexpr std::size_t after = at + sizeof c.ptSelectedAccessProfile;
    const ACCESS_PROFILE_TYPE *selected = c.ptSelectedAccessProfile.get();
    const uint8_t index = selected == nullptr ? 0xFF : static_cast<uint8_t>(selected - c.a1tAccessProfile);
    uint64_t h = fnv(0xcbf29ce484222325ull, b, at);
    h = fnv(h, &index, 1);
    return fnv(h, b + after, sizeof(ALL_CONF_TYPE) - after);
  };
  const auto c = fresh_copy();
  uint8_t *b = conftest::bytes(c.get());
  constexpr std::size_t size = sizeof(ALL_CONF_TYPE);
  constexpr std::size_t ptr_at = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
  const auto untouched = [&](std::size_t i) { return i < ptr_at || i >= ptr_at + sizeof(c->ptSelectedAccessProfile); };

  memset(b, 0, size);
  EXPECT_EQ(configuration_digest(c.get()), reference(*c)) << "all zero";
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{63},
                        std::size_t{64}, std::size_t{4095}, size / 2, size - 9, size - 8, size - 2, size - 1}) {
    if (untouched(i)) b[i] = static_cast<uint8_t>(i | 1);
  }
  c->ptSelectedAccessProfile.set(&c->a1tAccessProfile[2]);
  const uint64_t scattered = configuration_digest(c.get());
  EXPECT_EQ(scattered, reference(*c)) << "single bytes";
  b[size - 1] ^= 0x40;
  EXPECT_NE(configuration_digest(c.get()), scattered) << "the last byte counts";
  EXPECT_EQ(configuration_digest(c.get()), reference(*c));

  uint32_t r = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    r = r * 1103515245u + 12345u;
    if (untouched(i)) b[i] = (r >> 16) % 10 == 0 ? static_cast<uint8_t>(r >> 24) : 0;
  }
  EXPECT_EQ(configuration_digest(c.get()), reference(*c)) << "a tenth of the bytes set";
  for (std::size_t i = 0; i < size; ++i) {
    if (untouched(i)) b[i] = static_cast<uint8_t>(i % 251 + 1);
  }
  c->ptSelectedAccessProfile.set(nullptr);
  EXPECT_EQ(configuration_digest(c.get()), reference(*c)) << "no zero byte";
}

}  // namespace
