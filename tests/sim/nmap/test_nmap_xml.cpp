// The reader of nmap's XML report: a report of a LAN scan fed whole and byte by byte; reports that
// are cut short, failed, or hostile.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nmap_xml.h"

namespace {

std::string corpus(const std::string &name) {
  std::ifstream in(std::string(NMAP_CORPUS) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Seen {
  std::vector<NmapHost> hosts;
  std::vector<std::pair<unsigned, bool>> progress;
};

NmapXmlCallbacks callbacks(Seen &seen) {
  NmapXmlCallbacks c;
  c.user = &seen;
  c.progress = [](void *u, unsigned p, bool port_scan) { static_cast<Seen *>(u)->progress.emplace_back(p, port_scan); };
  c.host = [](void *u, const NmapHost &h) { static_cast<Seen *>(u)->hosts.push_back(h); };
  return c;
}

// Progress of discovery and of the port scan; each host with its address, its state, its MAC and
// vendor, its name, its open TCP ports with their services and its round trip; the same whether
// the report comes whole or a byte at a time.
TEST(NmapXml, ReportOfALanScan) {
  const std::string report = corpus("lan.xml");
  ASSERT_FALSE(report.empty());
  for (const size_t piece : {report.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    Seen seen;
    NmapXmlReader reader(callbacks(seen));
    for (size_t at = 0; at < report.size(); at += piece) ASSERT_TRUE(reader.feed(report.data() + at, std::min(piece, report.size() - at)));
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(seen.progress, (std::vector<std::pair<unsigned, bool>>{{50, false}, {75, true}}));
    ASSERT_EQ(seen.hosts.size(), 4u);
    const NmapHost &srv = seen.hosts[2];
    EXPECT_TRUE(srv.up);
    EXPECT_EQ(std::vector<int>(srv.ipv4, srv.ipv4 + 4), (std::vector<int>{127, 0, 0, 2}));
    EXPECT_TRUE(srv.have_mac);
    EXPECT_EQ(srv.mac[5], 0x09);
    EXPECT_STREQ(srv.vendor, "Example Vendor");
    EXPECT_STREQ(srv.name, "srv.example.test");
    ASSERT_EQ(srv.nof_open, 2u);
    EXPECT_EQ(srv.open[0], 21);
    EXPECT_EQ(srv.open[1], 80);
    EXPECT_STREQ(srv.services, "ftp,http");
    EXPECT_EQ(srv.srtt_us, 108u);
    EXPECT_EQ(seen.hosts[0].nof_open, 0u) << "closed ports are not open ones";
    EXPECT_FALSE(seen.hosts[3].up);
  }
}

// A report cut short, or one whose run did not finish successfully, is no report; nonsense fails at
// once; entities are not expanded nor files read; out-of-range values are passed over; ports beyond
// the 62 that fit are counted no further.
TEST(NmapXml, BrokenAndHostileReports) {
  struct Row {
    const char *name;
    bool fed, finished;
    size_t hosts;
  } rows[] = {
      {"truncated.xml", true, false, 2},
      {"entities.xml", false, false, 0},
      {"odd_values.xml", true, false, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Seen seen;
    NmapXmlReader reader(callbacks(seen));
    const std::string text = corpus(r.name);
    EXPECT_EQ(reader.feed(text.data(), text.size()), r.fed);
    EXPECT_EQ(reader.finish(), r.finished);
    EXPECT_LE(seen.hosts.size(), r.hosts);
    for (const NmapHost &h : seen.hosts) {
      EXPECT_EQ(std::string(h.name).find("root:"), std::string::npos);
      EXPECT_LE(h.nof_open, NMAP_MAX_PORTS);
    }
    for (const auto &p : seen.progress) EXPECT_LE(p.first, 100u);
  }
  Seen seen;
  NmapXmlReader reader(callbacks(seen));
  reader.feed("<<<not xml", 10);
  EXPECT_FALSE(reader.finish());
  EXPECT_TRUE(seen.hosts.empty());
}

}  // namespace
