// The reader of nmap's XML report ("-oX -"), fed as the report arrives: its progress lines
// (taskprogress) and each host when its element closes. Written for nmap 7's report; elements and
// attributes it does not know are passed over. Hostile input ends in a read error, never more.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t NMAP_MAX_PORTS = 62;
inline constexpr std::size_t NMAP_NAME_SIZE = 50, NMAP_VENDOR_SIZE = 41, NMAP_SERVICES_SIZE = 105;

struct NmapHost {
  bool up = false;
  bool have_ipv4 = false;
  uint8_t ipv4[4] = {};  // a.b.c.d in this order
  bool have_mac = false;
  uint8_t mac[6] = {};
  char vendor[NMAP_VENDOR_SIZE] = {};
  char name[NMAP_NAME_SIZE] = {};
  uint32_t srtt_us = 0;
  std::size_t nof_open = 0;  // open TCP ports (at most NMAP_MAX_PORTS kept)
  uint16_t open[NMAP_MAX_PORTS] = {};
  char services[NMAP_SERVICES_SIZE] = {};  // the open ports' service names, joined by commas
};

struct NmapXmlCallbacks {
  void *user = nullptr;
  // A task's progress: its percent (0..100) and whether it is the port scan (else host discovery).
  void (*progress)(void *user, unsigned percent, bool port_scan) = nullptr;
  void (*host)(void *user, const NmapHost &host) = nullptr;
};

class NmapXmlReader {
 public:
  explicit NmapXmlReader(const NmapXmlCallbacks &callbacks);
  ~NmapXmlReader();
  NmapXmlReader(const NmapXmlReader &) = delete;
  NmapXmlReader &operator=(const NmapXmlReader &) = delete;

  // The next bytes of the report; false once the report is unreadable (later bytes are not read).
  bool feed(const char *bytes, std::size_t size);
  // The end of the report: true when it was read whole and nmap noted its run as finished.
  bool finish();

  struct State;

 private:
  State *state_;
};
