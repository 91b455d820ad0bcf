// The internet access check, the JSON provisioning and the TR-069 module as vl_ctrl runs them, in
// the test process with their transfers through the seam: what they do with bad answers, time-outs
// that run out, and the grouping of the TR-069 client's results.
#include <cstring>

#include "vl_fixture.h"

namespace vltest {
namespace {

constexpr uint8_t SV = IPC_SV_CTRL, PPTP = IPC_PPTP_CTRL, MENU = IPC_TRACE_CTRL;

// Every transfer: HTTP 200, a text page.
bool answer_200(const VL_HTTP_REQUEST_TYPE *, VL_HTTP_ANSWER_TYPE *ans) {
  ans->boTransferOk = true;
  ans->lCode = 200;
  const char header[] = "Content-Type: text/html\r\n";
  vl_http_take_header(ans, header, sizeof header - 1);
  return true;
}

class CheckModules : public VlTest {
 public:
  void SetUp() override {
    real_slots = {VL_SLOT_INTERNET_ACCESS, VL_SLOT_TR069_JSON, VL_SLOT_TR069};
    VlTest::SetUp();
    vl_http_set_perform(answer_200);
    conf().tTr069Lock[0] = 0;
    record(0).tServices.bRemoteManagement = 1;
    strcpy(record(0).tServices.acCheckUrl, "http://acs.example.test/ok");
  }
  void TearDown() override {
    vl_http_set_perform(nullptr);
    VlTest::TearDown();
  }

  // dnslookup's answer for a VL: IPv4 192.0.2.1 found; body bytes as given.
  void dns_answer(uint8_t vl, uint16_t body = 196) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_DNSLOOKUP_COMMON, body);
    m->tCtrl.bInstId = vl;
    m->tCtrl.eSender = IPC_DNSLOOKUP;
    uint8_t *b = msg_bytes(m);
    b[15] = VL_DNSLOOKUP_EV_ANSWER;
    if (body >= 106) {
      b[115] = 1;
      const uint8_t v4[] = {1, 2, 0, 192};
      memcpy(&b[117], v4, 4);
    }
    deliver(m);
  }
  void expiry(TIMER_HANDLE_TYPE *(*timer)(VL_CTX_TYPE &)) {
    vl_select(ctx, 0);
    std::vector<uint8_t> handle(TIMER_HANDLE_SIZE);
    memcpy(handle.data(), timer(ctx), TIMER_HANDLE_SIZE);
    deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, 0, handle));
  }
  uint32_t module_state(uint8_t slot) {
    vl_select(ctx, 0);
    return vl_module_state(ctx, slot);
  }
  void start() {
    cc(SV, 0, 0, CC_EV_ACTIVATE);
    confirm(0, PPTP);
  }
  static std::vector<Sent> events(const std::vector<Sent> &got, uint16_t type, int event) {
    std::vector<Sent> out;
    for (const Sent &s : got) {
      if (s.is(type, event)) out.push_back(s);
    }
    return out;
  }
};

TEST_F(CheckModules, BadDnsAnswersAreDroppedAndTheGoodOneIsTaken) {
  start();
  ASSERT_EQ(events(take(IPC_DNSLOOKUP), MSG_CE_DNSLOOKUP_COMMON, 0).size(), 1u) << "the lookup is asked for";
  dns_answer(77);       // no such VL
  dns_answer(0, 40);    // too short for the addresses
  EXPECT_EQ(module_state(VL_SLOT_INTERNET_ACCESS), VL_MODULE_STATE_STARTING);
  EXPECT_TRUE(events(take(MENU), MSG_MC_VL_TR069_IND, 6).empty());
  dns_answer(0);
  EXPECT_EQ(module_state(VL_SLOT_INTERNET_ACCESS), VL_MODULE_STATE_ACTIVATED);
  const std::vector<Sent> report = events(take(MENU), MSG_MC_VL_TR069_IND, 6);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].at(257), 1) << "internet reached";
  EXPECT_EQ(module_state(VL_SLOT_TR069_JSON), VL_MODULE_STATE_STARTING) << "the next module waits for its lookup";
}

// No DNS answer, and no stop confirmation either: the check reports "not checked" and the start
// goes on (the VL never fails on it).
TEST_F(CheckModules, DnsTimeOutDuringTheStartEndsActivated) {
  start();
  expiry(vl_module_internet_access_timer);
  const std::vector<Sent> report = events(take(MENU), MSG_MC_VL_TR069_IND, 6);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].at(257), 2);
  EXPECT_EQ(report[0].at(259), 1);
  EXPECT_EQ(events(take(IPC_DNSLOOKUP), MSG_CE_DNSLOOKUP_COMMON, 1).size(), 1u) << "the lookup is stopped";
  EXPECT_EQ(module_state(VL_SLOT_INTERNET_ACCESS), VL_MODULE_STATE_STOPPING);
  expiry(vl_module_internet_access_timer);
  EXPECT_EQ(module_state(VL_SLOT_INTERNET_ACCESS), VL_MODULE_STATE_ACTIVATED);
  EXPECT_EQ(module_state(VL_SLOT_TR069_JSON), VL_MODULE_STATE_STARTING);
  EXPECT_EQ(state(0), VL_STATE_STARTING);
  EXPECT_TRUE(cc_events(take(SV)).empty()) << "no failure";
}

TEST_F(CheckModules, Tr069ResultsRestartTheLineOrCompleteIt) {
  struct Case {
    uint8_t result;
    bool internet, restart, waiting;
  };
  const Case cases[] = {{0, true, false, false}, {1, true, true, false},  {2, false, true, false},
                        {3, true, true, true},   {3, false, false, false}, {4, true, true, false},
                        {5, true, true, false},  {6, true, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    TearDown();
    SetUp();
    start();
    vl_select(ctx, 0);
    dns_answer(0);
    dns_answer(0);
    vl::tVlCtrl.a1tInst[0].tInternetAccess.bResult = c.internet ? VL_IA_INTERNET : VL_IA_NO_INTERNET;
    const std::vector<Sent> asked = events(take(IPC_TR069_CTRL), MSG_CC_TR069, 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at(9), 0);
    EXPECT_EQ(asked[0].bytes.size(), 15u + 2092u);
    std::vector<uint8_t> done(2092, 0);
    done[0] = 4;
    done[3] = c.result;
    done[4] = 7;  // the status for the check's report
    deliver(msg(MSG_CC_TR069, IPC_TR069_CTRL, 0, 0, done));
    const VL_INST_TYPE &inst = vl::tVlCtrl.a1tInst[0];
    EXPECT_EQ(inst.tInternetAccess.bStatusOverride, 7);
    EXPECT_EQ(inst.tInternetAccess.bTr069Waiting, c.waiting ? 1 : 0);
    EXPECT_EQ(events(take(IPC_TR069_CTRL), MSG_CC_TR069, 1).size(), c.restart ? 1u : 0u);
    EXPECT_EQ(inst.a1bModuleUsed[VL_SLOT_TR069], c.restart ? 0 : 1);
    EXPECT_EQ(inst.ptIpInfo->bUnused1978, c.restart ? 0 : 1);
    if (c.restart) {
      EXPECT_EQ(inst.bFailureDetail1, 1);
    }
    EXPECT_EQ(state(0), VL_STATE_ACTIVATED) << "an IP line goes on without the module";
  }
}

}  // namespace
}  // namespace vltest
