// The statistics registry as hal_ctrl runs it: the real statistics module in row 14 under the real
// timer service, fed by messages on its own queue. Registrations on line 6 are counted by the FPGA
// source, which hands each request to its program; the test plays that program (kpeer in its row
// records the requests, the test answers them as the program would). kpeer in the rows of drv_comm
// and trace_ctrl receives what goes to the menu.
#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/hardware_functions/source/if_statistics.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "kerdosem/source/messages.h"
#include "support/in_process.h"
#include "support/topology.h"

using Received = testsupport::Msg;

namespace {

constexpr uint8_t LINE_SFP2 = 6;  // counted by the FPGA on a board without module
constexpr uint64_t NOT_DELIVERED = STAT_COUNTER_NOT_DELIVERED;
using Counters = std::array<uint64_t, HAL_STAT_NOF_COUNTERS>;

// The FPGA source as its controller runs it: the request goes to the program, the answer comes back
// by message.
LX_MSG_TYPE *to_fpga_program(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **req) {
  if (__snd_msg(IPC_FPGA_K710, req, 1) < 0) release_msg(req);
  return nullptr;
}

void hal_statistics() {
  hw_init_dep_methods(ptHalHwDepMethods);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hw_board_record_by_name("tFpga")->tFuncs.fpIfStat = to_fpga_program;
  hal_stat_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_HAL_CTRL, 0);
    hal_stat_msg_eval(&m);
    release_msg(&m);
  }
}

struct Key {
  uint32_t origin;
  uint8_t id;
  uint32_t type;
  const char *name;
  uint8_t line = LINE_SFP2;
};

HAL_STAT_KEY_TYPE key_of(const Key &k) {
  HAL_STAT_KEY_TYPE r{};
  r.eOrigin = k.origin;
  r.bId = k.id;
  r.eType = k.type;
  strncpy(r.caIfName, k.name, sizeof r.caIfName);
  r.ePhysicLineId = k.line;
  return r;
}

// A rate of the totals (prefix byte, little-endian mantissa), decoded on its own here.
uint64_t rate_at(const Received &r, size_t at) {
  uint64_t v = get_le32(&r.bytes[at + 1]);
  if (r.at(at) == 0) return v;
  for (uint8_t p = 1; p < r.at(at); ++p) v *= 1000;
  return v;
}
uint64_t tx_rate(const Received &r) { return rate_at(r, 16); }
uint64_t rx_rate(const Received &r) { return rate_at(r, 21); }
uint64_t menu_counter(const Received &r, unsigned n) { return get_le64(&r.bytes[16 + 8 * (n - 1)]); }

class StatRegistry : public ::testing::Test {
 protected:
  void inject(uint8_t from, LX_MSG_TYPE *m) { app.send(get_proc_name(from), "hal_ctrl", m); }
  void registration(const Key &k, uint8_t event = EVENT_STAT_REGISTER, uint16_t body = CC_IF_STAT_BODY) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_IF_STATISTIC, body);
    m->tCtrl.bMsgTypeId = 0;
    m->abBody[0] = event;
    const HAL_STAT_KEY_TYPE key = key_of(k);
    memcpy(&m->abBody[1], &key, body > 1 ? std::min<size_t>(sizeof key, body - 1) : 0);
    inject(IPC_IP_CTRL, m);
  }
  void unregistration(const Key &k) { registration(k, EVENT_STAT_UNREGISTER); }
  // The program's answers: class and instance as the key's origin and number (copied to the menu).
  void answer(const Key &k, const Counters &c, uint64_t ts) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_IF_STATISTIC_IND, CE_IF_STAT_IND_BODY);
    m->tCtrl.bMsgTypeId = static_cast<uint8_t>(k.origin);
    m->tCtrl.bInstId = k.id;
    const HAL_STAT_KEY_TYPE key = key_of(k);
    uint8_t *b = msg_bytes(m);
    memcpy(&b[STAT_ANSWER_KEY], &key, sizeof key);
    for (unsigned i = 0; i < c.size(); ++i) put_be64(&b[STAT_IND_COUNTERS + 8 * i], c[i]);
    put_be64(&b[STAT_IND_TIMESTAMP], ts);
    inject(IPC_FPGA_K710, m);
  }
  void failure(const Key &k) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_IF_STATISTIC_FAIL, CE_IF_STAT_FAIL_BODY);
    m->tCtrl.bMsgTypeId = STATISTIC_CTRL_ID;
    const HAL_STAT_KEY_TYPE key = key_of(k);
    memcpy(&msg_bytes(m)[STAT_ANSWER_KEY], &key, sizeof key);
    inject(IPC_FPGA_K710, m);
  }

  // The next request to the program (event 0 read, 1 name released).
  Received request(const Key &k, uint8_t event = EVENT_STAT_READ, int timeout_ms = 3000) {
    Received r;
    const HAL_STAT_KEY_TYPE key = key_of(k);
    EXPECT_TRUE(program().expect_next(
        [&](const Received &m) {
          return m.type() == MSG_CE_IF_STATISTIC_REQ && m.at(15) == event &&
                 memcmp(&m.bytes[STAT_REQ_KEY], &key, sizeof key) == 0;
        },
        &r, timeout_ms))
        << k.name << " event " << int(event);
    if (r.bytes.empty()) r.bytes.assign(LX_MSG_SIZE, 0xEE);
    return r;
  }
  // The next message to the menu.
  Received menu(int timeout_ms = 3000) {
    Received r;
    EXPECT_TRUE(app.peer("drv_comm").expect_next(testsupport::kAny, &r, timeout_ms));
    if (r.bytes.empty()) r.bytes.assign(LX_MSG_SIZE, 0xEE);
    return r;
  }
  Received totals() {
    Received r = menu();
    EXPECT_EQ(r.type(), MSG_MC_IF_TOTAL_STATISTIC);
    EXPECT_EQ(r.at(4), 6);
    EXPECT_EQ(r.at(5), 1);
    EXPECT_EQ(r.body_length(), MC_IF_TOTAL_BODY);
    return r;
  }
  std::string debug_total() {
    Received r;
    EXPECT_TRUE(trace().expect_next([](const Received &m) { return m.type() == MSG_DEBUG_INFO_TRACE; }, &r));
    EXPECT_EQ(r.at(15), 3) << "kind";
    return r.bytes.size() > 17 ? std::string(reinterpret_cast<const char *>(&r.bytes[17])) : "";
  }
  size_t count_in_log(const std::string &text) const {
    const std::string log = app.log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  testsupport::Peer &program() { return app.peer("fpga_k710"); }
  testsupport::Peer &trace() { return app.peer("trace_ctrl"); }

  testsupport::Topology app{{.rows = {"hal_ctrl"},
                             .kpeers = {"drv_comm", "trace_ctrl", "fpga_k710"},
                             .in_process = testsupport::own_table({{IPC_HAL_CTRL, hal_statistics}})}};
};

// The first answer is the baseline; rates follow the source's timestamps; a no-sample answer only
// closes the cycle; a counter that went back gives no rate.
TEST_F(StatRegistry, CountersSinceRegistrationRatesAndTotals) {
  if (!app.ok()) return;
  const Key ppp{1, 2, 0x105, "ppp0"};
  registration(ppp);
  Received req = request(ppp);
  EXPECT_EQ(req.at(4), STATISTIC_CTRL_ID);
  EXPECT_EQ(req.body_length(), CE_IF_STAT_REQ_BODY);
  EXPECT_EQ(req.at(16), 0) << "switch port: the FPGA counts without one";
  EXPECT_EQ(req.be32(17), 0u) << "a virtual-line interface goes without the line's index";

  Counters first;
  for (unsigned i = 0; i < first.size(); ++i) first[i] = 1000 * (i + 1);
  first[1] = NOT_DELIVERED;  // counter 2: keeps the mark
  first[2] = NOT_DELIVERED;  // counter 3: counted from the mark
  answer(ppp, first, 5000000);
  Received s = menu();
  ASSERT_EQ(s.type(), MSG_MC_IF_STATISTIC);
  EXPECT_EQ(s.body_length(), MC_IF_STAT_BODY);
  EXPECT_EQ(s.at(4), 1);  // the answer's header
  EXPECT_EQ(s.at(5), 2);
  EXPECT_EQ(s.at(15), 0x05) << "low byte of the interface type";
  for (unsigned n = 1; n <= HAL_STAT_NOF_COUNTERS; ++n) EXPECT_EQ(menu_counter(s, n), n == 2 ? NOT_DELIVERED : 0u) << n;
  Received t = totals();
  EXPECT_EQ(t.at(15), 1);
  EXPECT_EQ(rx_rate(t), 0u);
  EXPECT_EQ(tx_rate(t), 0u);
  EXPECT_EQ(debug_total(), "0");

  // One second later, 1000 octets in and 500 out.
  Counters second = first;
  second[5] += 1000;
  second[12] += 500;
  second[2] = 10;
  request(ppp);
  answer(ppp, second, 6000000);
  s = menu();
  ASSERT_EQ(s.type(), MSG_MC_IF_STATISTIC);
  EXPECT_EQ(menu_counter(s, 6), 1000u);
  EXPECT_EQ(menu_counter(s, 13), 500u);
  EXPECT_EQ(menu_counter(s, 3), 15u) << "10 after the mark -5";
  EXPECT_EQ(menu_counter(s, 2), NOT_DELIVERED);
  t = totals();
  EXPECT_EQ(t.at(16), 1) << "kilo";
  EXPECT_EQ(get_le32(&t.bytes[17]), 4000u) << "4.000 kbit/s in thousandths";
  EXPECT_EQ(rx_rate(t), 8000u);
  EXPECT_EQ(tx_rate(t), 4000u);
  EXPECT_EQ(debug_total(), "8000");

  // No sample: the cycle closes, the rates stay.
  request(ppp);
  answer(ppp, second, STAT_NO_SAMPLE);
  t = totals();
  EXPECT_EQ(rx_rate(t), 8000u);

  // Two seconds after the last sample: 301 octets more out (150.5 per second, rounded up), and the
  // received count went back by 100.
  Counters third = second;
  third[5] -= 100;
  third[12] += 301;
  request(ppp);
  answer(ppp, third, 8000000);
  s = menu();
  ASSERT_EQ(s.type(), MSG_MC_IF_STATISTIC);
  EXPECT_EQ(menu_counter(s, 6), 900u);
  EXPECT_EQ(menu_counter(s, 13), 801u);
  t = totals();
  EXPECT_EQ(tx_rate(t), 151u * 8);
  EXPECT_EQ(rx_rate(t), 0u);
}

// Of the interfaces of one virtual line only the one with the larger type is summed, in either
// order of registration; another virtual line over a physical line already summed is not.
TEST_F(StatRegistry, TotalsTakeOneInterfacePerVirtualLine) {
  if (!app.ok()) return;
  const Key low{1, 2, 3, "ppp3"}, high{1, 2, 5, "ppp5"}, other{1, 4, 1, "ppp4"};
  const Counters zero{};
  for (const bool high_first : {false, true}) {
    SCOPED_TRACE(high_first ? "type 5 first" : "type 3 first");
    std::vector<Key> keys = high_first ? std::vector<Key>{high, low, other} : std::vector<Key>{low, high, other};
    for (const Key &k : keys) {
      registration(k);
      request(k);
      answer(k, zero, 1000000);
      ASSERT_EQ(menu().type(), MSG_MC_IF_STATISTIC);
      ASSERT_EQ(menu().type(), MSG_MC_IF_TOTAL_STATISTIC);
    }
    // The next tick asks all three (newest first); one second: 1000, 3000 and 5000 octets in.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) request(*it);
    const uint64_t in[] = {1000, 3000, 5000};
    for (size_t i = 0; i < keys.size(); ++i) {
      Counters c{};
      c[5] = keys[i].type == 3 ? in[0] : keys[i].type == 5 ? in[1] : in[2];
      answer(keys[i], c, 2000000);
    }
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(menu().type(), MSG_MC_IF_STATISTIC);
    Received t = totals();
    EXPECT_EQ(rx_rate(t), 3000u * 8) << "only the type-5 interface";

    // Without the type-5 interface nothing is summed any more: a zero total.
    unregistration(high);
    t = totals();
    EXPECT_EQ(t.at(15), 0);
    for (size_t b = 16; b < 26; ++b) EXPECT_EQ(t.at(b), 0) << b;
    EXPECT_TRUE(trace().expect_next(
        [](const Received &m) { return m.type() == MSG_DEBUG_INFO_TRACE && m.at(15) == 3 && m.at(16) == 1 && m.at(17) == 0; },
        nullptr))
        << "the zero total's empty text";
    for (const Key &k : keys) {
      if (k.type != 5) unregistration(k);
    }
    totals();
    totals();
  }
}

// The source hears that a name is no longer registered only from its last registration; the poll
// ends with the last one. Messages that match no registration change nothing.
TEST_F(StatRegistry, ReleaseOfTheLastNameAndMessagesForNoRegistration) {
  if (!app.ok()) return;
  const Key vl{1, 1, 3, "ppp0"}, base{0, LINE_SFP2, 2, "ppp0"};
  registration(vl);
  request(vl);
  answer(vl, Counters{}, 1000000);
  registration(base);
  Received req = request(base);
  EXPECT_EQ(req.be32(17), 1u) << "a line's base interface carries the line's statistics index";
  answer(base, Counters{}, 1000000);

  registration({1, 7, 3, "ppp9"}, EVENT_STAT_UNREGISTER);
  registration(vl, 2);
  registration(vl, EVENT_STAT_REGISTER, 10);
  answer({1, 7, 3, "ppp9"}, Counters{}, 2000000);
  LX_MSG_TYPE *odd = create_msg(MSG_CE_IF_STATISTIC_REQ, CE_IF_STAT_REQ_BODY);
  inject(IPC_IP_CTRL, odd);
  EXPECT_TRUE(app.wait_log("Can't find stat element with if<ppp9> orig<1> id<7> type<3> "));
  EXPECT_TRUE(app.wait_log("Unknown event <2> in MSG_CC_IF_STATISTIC"));
  EXPECT_TRUE(app.wait_log("rcvd wMsgType<146> with a body of 10 bytes, 32 needed: dropped"));
  EXPECT_TRUE(app.wait_log("Unknown msg type <199>"));
  EXPECT_NE(app.log().find("HAL_STAT"), std::string::npos);

  unregistration(vl);
  EXPECT_TRUE(program().quiet([](const Received &m) { return m.type() == MSG_CE_IF_STATISTIC_REQ && m.at(15) == 1; },
                              500))
      << "the name is still registered";
  unregistration(base);
  req = request(base, EVENT_STAT_RELEASE);
  EXPECT_EQ(req.be32(17), 1u);
  // The poll has ended: no further requests.
  EXPECT_TRUE(program().quiet([](const Received &m) { return m.type() == MSG_CE_IF_STATISTIC_REQ; }, 1500));
  for (const Received &r : app.peer("drv_comm").received()) EXPECT_NE(r.type(), 0) << "nothing for the unknown key";
}

// Failed reads are counted: the first four are logged, every further one is a system error; a cycle
// that ends in a failure sends no totals, and ticks wait while a request is outstanding.
TEST_F(StatRegistry, FailuresAndAnOutstandingRequest) {
  if (!app.ok()) return;
  const Key k{1, 3, 3, "ppp0"};
  registration(k);
  request(k);
  failure(k);
  // The next tick asks again; while that request is outstanding, ticks bring no further request.
  request(k);
  EXPECT_TRUE(program().quiet([](const Received &m) { return m.type() == MSG_CE_IF_STATISTIC_REQ; }, 1500));
  failure(k);
  failure(k);  // not asked for: no count
  for (int i = 0; i < 3; ++i) {
    request(k);
    failure(k);
  }
  Received e;
  ASSERT_TRUE(trace().expect_next([](const Received &m) { return m.type() == MSG_MC_SYSTEM_ERROR; }, &e));
  EXPECT_EQ(e.at(15), 20) << "origin";
  EXPECT_EQ(e.at(16), 0) << "no restart";
  EXPECT_EQ(e.at(5), 3) << "the registration's number";
  EXPECT_TRUE(app.wait_log("Request for interface ppp0 failed 4 times."));
  EXPECT_EQ(count_in_log("Marking request for interface ppp0 as failed."), 4u);
  for (const Received &r : app.peer("drv_comm").received()) ADD_FAILURE() << "to the menu: " << r.type();
}

}  // namespace
