// The VPI/VCI scan machine (type 6) in test_ctrl run by the test process, against a line modelled
// here: every request read from atm_oam gets a cell indication per entry (answered when the line
// has that path or connection) and its end indication, as atm_oam_ping sends them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "media/atm_machine.h"

namespace atmtest {
namespace {

using V = std::vector<int>;
constexpr std::size_t SCAN_AT = 391;
constexpr uint8_t TYPE = 6;

struct Line {
  std::set<int> paths;
  std::set<std::pair<int, int>> connections;  // (VPI, VCI)
};

struct Sweep {
  int path_requests = 0, connection_requests = 0;
  std::map<int, std::vector<Bytes>> records;  // by record id, each without it
};

class VpiVciScan : public ::testing::Test {
 protected:
  void settings(uint8_t vpi0, uint8_t vpi1, uint16_t vci0, uint16_t vci1, uint16_t count = 1,
                uint32_t param = 0x0A0B0C0D) {
    m.settings(SCAN_AT, {vpi0, vpi1, static_cast<uint8_t>(vci0 >> 8), static_cast<uint8_t>(vci0),
                         static_cast<uint8_t>(vci1 >> 8), static_cast<uint8_t>(vci1), static_cast<uint8_t>(count >> 8),
                         static_cast<uint8_t>(count), static_cast<uint8_t>(param >> 24),
                         static_cast<uint8_t>(param >> 16), static_cast<uint8_t>(param >> 8),
                         static_cast<uint8_t>(param), 0x77});
  }
  void run(uint8_t index, const FakeProgram &p) {
    m.start(index, TYPE);
    m.started(index, p.pid());
    m.event(index, 20);
    ASSERT_EQ(m.type_state(index), 2u);
  }
  static uint32_t be32_at(const Sent &s, std::size_t at) {
    return static_cast<uint32_t>(s.at(at) << 24 | s.at(at + 1) << 16 | s.at(at + 2) << 8 | s.at(at + 3));
  }
  // Answers the machine's requests as the line does until it sends none; the records it sent.
  Sweep sweep(uint8_t index, const Line &line) {
    Sweep out;
    for (int guard = 0; guard < 1000; ++guard) {
      const std::vector<Sent> reqs = m.to_atm_oam();
      if (reqs.empty()) break;
      EXPECT_EQ(reqs.size(), 1u);
      const Sent &r = reqs[0];
      EXPECT_EQ(be32_at(r, 61), 2u) << "two entries";
      for (int e = 0; e < 2; ++e) {
        const std::size_t at = 65 + 13 * e;
        const int vci = static_cast<int>(be32_at(r, at)), vpi = static_cast<int>(be32_at(r, at + 4));
        const bool path = vci == 3 || vci == 4;
        if (e == 0) ++(path ? out.path_requests : out.connection_requests);
        const bool answered = path ? line.paths.count(vpi) != 0 : line.connections.count({vpi, vci}) != 0;
        m.event(index, 21, cell_indication(answered ? 2 : 1, 5, 1, vci, vpi));
      }
      m.event(index, 23, end_indication(0, 2, {{1, 1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0}}));
    }
    for (const Bytes &b : m.records(index)) out.records[b[0]].push_back(Bytes(b.begin() + 1, b.end()));
    return out;
  }
  // The program ends after the scan's own end: the end record.
  Bytes finish(uint8_t index, FakeProgram &p) {
    EXPECT_EQ(m.type_state(index), 4u);
    EXPECT_NE(p.ended(5000), -1) << "SIGTERM to the program";
    m.terminated(index, 0);
    const std::vector<Bytes> recs = m.records(index);
    return recs.empty() ? Bytes{} : recs.back();
  }
  AtmMachine m;
};

// The requests of each phase, the records of each request, the decision at the end.
TEST_F(VpiVciScan, SweepsAndVerdicts) {
  struct Row {
    const char *what;
    uint8_t vpi0, vpi1;
    uint16_t vci0, vci1;
    Line line;
    int path_requests, connection_requests;
    std::map<int, std::vector<Bytes>> some_records;  // records expected in full
    std::map<int, int> counts;                        // how many of a record
    Bytes end;
  } rows[] = {
      {"a path and two connections",
       0, 8, 32, 40, {{1}, {{1, 35}, {8, 35}}}, 9, 81,
       {{43, {{1, 0}}}, {45, {{1, 0, 35, 0}, {8, 0, 35, 0}}}, {46, {{1}}}},
       {{42, 8}, {44, 79}}, {0, 1, 0, 1, 0, 0, 0, 0}},
      {"nothing answers", 0, 8, 32, 40, {}, 9, 81, {{46, {{0}}}}, {{42, 9}, {44, 81}, {43, 0}, {45, 0}},
       {0, 0, 38, 1, 0, 0, 0, 0}},
      {"a single VPI and VCI", 5, 5, 40, 40, {}, 1, 1, {{42, {{5, 0}}}, {44, {{5, 0, 40, 0}}}, {46, {{0}}}}, {},
       {0, 0, 38, 1, 0, 0, 0, 0}},
      // Phase 3 passes the last VPI by skipping it (it answered at the path level): found.
      {"the last path answers", 0, 2, 32, 33, {{2}, {}}, 3, 6, {{43, {{2, 0}}}, {46, {{0}}}}, {{44, 6}},
       {0, 1, 0, 1, 0, 0, 0, 0}},
      // Phase 3 ends at the last VPI: only a connection answer counts.
      {"a path but no connection", 0, 2, 32, 33, {{1}, {}}, 3, 6, {{43, {{1, 0}}}, {46, {{0}}}}, {{44, 6}},
       {0, 0, 38, 1, 0, 0, 0, 0}},
  };
  uint8_t index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    settings(r.vpi0, r.vpi1, r.vci0, r.vci1);
    FakeProgram p;
    run(index, p);
    const Sweep s = sweep(index, r.line);
    EXPECT_EQ(s.path_requests, r.path_requests);
    EXPECT_EQ(s.connection_requests, r.connection_requests);
    for (const auto &[id, want] : r.some_records) {
      EXPECT_EQ(s.records.count(id) ? s.records.at(id) : std::vector<Bytes>{}, want) << "record " << id;
    }
    for (const auto &[id, n] : r.counts) {
      EXPECT_EQ(s.records.count(id) ? static_cast<int>(s.records.at(id).size()) : 0, n) << "record " << id;
    }
    EXPECT_EQ(finish(index, p), r.end);
    m.release(index);
    index = static_cast<uint8_t>((index + 1) % 10);
  }
}

// The requests: the usual header, two entries with the loopback parameter, path entries on VCI 4
// and 3 with code 0, connection entries with codes 5 and 4.
TEST_F(VpiVciScan, RequestBytes) {
  settings(7, 7, 100, 101, 3);
  FakeProgram p;
  run(2, p);
  std::vector<Sent> reqs = m.to_atm_oam();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Bytes(reqs[0].bytes.begin() + 4, reqs[0].bytes.begin() + 17),
            (Bytes{3, 2, 0, 2, 0, 0, 0, 38, 0, 76, 48, 0, 19}));
  Bytes want = {0, 0, 0, 41, 0, 0, 0, 2, 0, 0, 0, 3};
  want.insert(want.end(), 16, 0xFF);
  want.insert(want.end(), {'0', '.', '0', '.', '1'});
  want.insert(want.end(), 11, 0);
  want.insert(want.end(), {0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0x0A, 0x0B, 0x0C, 0x0D,
                           0, 0, 0, 3, 0, 0, 0, 7, 0, 0x0A, 0x0B, 0x0C, 0x0D});
  EXPECT_EQ(Bytes(reqs[0].bytes.begin() + 17, reqs[0].bytes.end()), want);
  // The path answers: the connection sweep of VPI 7 starts at VCI 100.
  m.event(2, 21, cell_indication(2, 0, 1, 4, 7));
  m.event(2, 23, end_indication(0, 1, {{0, 0, 0, 0, 0, 0, 0}}));
  reqs = m.to_atm_oam();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Bytes(reqs[0].bytes.begin() + 65, reqs[0].bytes.end()),
            (Bytes{0, 0, 0, 100, 0, 0, 0, 7, 5, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 100, 0, 0, 0, 7, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
}

// A failed request ends the scan with its cause (no record 46); a cell without an answer while
// running leaves error 39 when the program ends before the scan decides; an indication for VCI 3
// or 4 during a connection sweep counts as a path-level one; an end indication while starting
// gives record 46; a stop while running sends the stop request and waits for the end indication,
// during which cells no longer set error 39.
TEST_F(VpiVciScan, FailuresStopsAndOddIndications) {
  settings(0, 3, 32, 35);
  {
    FakeProgram p;
    run(0, p);
    m.to_atm_oam();
    m.event(0, 23, end_indication(3, 1, {{0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(finish(0, p), (Bytes{0, 0, 27, 1, 0, 0, 0, 0}));
    m.release(0);
  }
  {
    FakeProgram p;
    run(1, p);
    m.event(1, 21, cell_indication(2, 0, 1, 4, 0));
    m.event(1, 23, end_indication(0, 1, {{0, 0, 0, 0, 0, 0, 0}}));  // VPI 0 answered: its connections next
    m.event(1, 21, cell_indication(2, 0, 1, 3, 0));                    // a path-level answer in a connection sweep
    m.event(1, 21, cell_indication(1, 0, 1, 32, 0));
    m.terminated(1, 0);
    const std::vector<Bytes> recs = m.records(1);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0], (Bytes{43, 0, 0}));
    EXPECT_EQ(recs[1], (Bytes{43, 0, 0}));
    EXPECT_EQ(recs[2], (Bytes{44, 0, 0, 32, 0}));
    EXPECT_EQ(recs[3], (Bytes{0, 0, 39, 1, 0, 0, 0, 0})) << "error 39 stands";
    m.release(1);
  }
  {
    m.start(2, TYPE);
    m.event(2, 23, end_indication(0, 1, {{0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(m.records(2), (std::vector<Bytes>{{46, 0}}));
    EXPECT_EQ(m.type_state(2), 4u);
    m.here.handle(m.expiry_of_last_timer());
    m.here.handle(m.expiry_of_last_timer());
    EXPECT_EQ(m.records(2), (std::vector<Bytes>{{0, 1, 39, 0, 0, 0, 0, 0}}));
    m.release(2);
  }
  {
    FakeProgram p;
    run(3, p);
    m.to_atm_oam();
    m.timers();
    m.here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
    const std::vector<Sent> stop = m.to_atm_oam();
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(Bytes(stop[0].bytes.begin() + 4, stop[0].bytes.end()), (Bytes{3, 3, 0, 3, 0, 0, 0, 38, 0, 76, 48, 0, 22, 0}));
    EXPECT_EQ(m.timers(), V{3});
    m.event(3, 21, cell_indication(1, 0, 1, 4, 0));
    m.event(3, 23, end_indication(0, 1, {{0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(finish(3, p), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
    m.release(3);
  }
}

// Ranges that run backwards are refused before any program starts.
TEST_F(VpiVciScan, BackwardRangesAreRefused) {
  for (const auto &range : {std::vector<int>{5, 3, 32, 40}, std::vector<int>{3, 5, 40, 32}}) {
    AtmMachine::started_programs().clear();
    settings(static_cast<uint8_t>(range[0]), static_cast<uint8_t>(range[1]), static_cast<uint16_t>(range[2]),
             static_cast<uint16_t>(range[3]));
    m.start(4, TYPE);
    EXPECT_TRUE(AtmMachine::started_programs().empty());
    EXPECT_EQ(m.records(4), (std::vector<Bytes>{{0, 0, 37, 0, 0, 0, 0, 0}}));
    EXPECT_NE(m.here.log().find("runs backwards"), std::string::npos);
    m.release(4);
  }
}

}  // namespace
}  // namespace atmtest
