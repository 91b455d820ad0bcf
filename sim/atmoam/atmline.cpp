// atmline: the far end of an ATM line for the OAM stand-ins. Cells arrive as 53-byte UDP
// datagrams; a loopback request on a virtual path (F4: VCI 3 or 4) or a virtual connection (F5:
// PTI 4 or 5) that this end serves is sent back to its sender with the loopback indication cleared
// (and the CRC-10 sealed anew), as the end point of the flow does. A cell with a bad HEC or a bad
// CRC-10, of another size, not a loopback request, or addressed to a location other than the end
// point is dropped. Every datagram is logged, one line each.
//
//   atmline --listen ADDR:PORT [--path VPI]... [--conn VPI/VCI]... [--log FILE]
//
// It runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "atm_cell.h"
#include "udp_endpoint.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

int usage() {
  fprintf(stderr, "usage: atmline --listen ADDR:PORT [--path VPI]... [--conn VPI/VCI]... [--log FILE]\n");
  return 2;
}

bool number(const char *s, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  sockaddr_in listen_at{};
  bool have_listen = false;
  std::set<unsigned> paths;
  std::set<std::pair<unsigned, unsigned>> conns;
  FILE *log = stderr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    unsigned long n = 0, m = 0;
    if (a == "--listen") {
      if (!atmoam::parse_endpoint(v, &listen_at)) return usage();
      have_listen = true;
    } else if (a == "--path") {
      if (!number(v, 255, &n)) return usage();
      paths.insert(static_cast<unsigned>(n));
    } else if (a == "--conn") {
      const char *slash = strchr(v, '/');
      if (slash == nullptr) return usage();
      const std::string vpi(v, slash);
      if (!number(vpi.c_str(), 255, &n) || !number(slash + 1, 65535, &m)) return usage();
      conns.insert({static_cast<unsigned>(n), static_cast<unsigned>(m)});
    } else if (a == "--log") {
      log = fopen(v, "a");
      if (log == nullptr) {
        fprintf(stderr, "atmline: cannot open %s: %s\n", v, strerror(errno));
        return 1;
      }
      setvbuf(log, nullptr, _IOLBF, 0);
    } else {
      return usage();
    }
  }
  if (!have_listen) return usage();
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&listen_at), sizeof listen_at) != 0) {
    fprintf(stderr, "atmline: cannot listen: %s\n", strerror(errno));
    return 1;
  }
  fprintf(log, "atmline ready\n");
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    uint8_t cell[atmcell::CELL_SIZE + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd, cell, sizeof cell, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0) continue;
    if (static_cast<size_t>(got) != atmcell::CELL_SIZE) {
      fprintf(log, "datagram of %zd bytes: dropped (no cell)\n", got);
      continue;
    }
    const atmcell::Header h = atmcell::header_of(cell);
    const bool hec = atmcell::hec_good(cell), crc = atmcell::crc10_good(cell);
    fprintf(log, "cell vpi=%u vci=%u pti=%u hec=%s crc10=%s", h.vpi, h.vci, h.pti, hec ? "good" : "bad",
            crc ? "good" : "bad");
    const char *verdict = nullptr;
    bool answer = false;
    if (!hec) {
      verdict = "dropped (HEC)";
    } else if (!crc) {
      verdict = "dropped (CRC-10)";
    } else if (!atmcell::is_loopback(cell) || cell[atmcell::LB_INDICATION_AT] != 1) {
      verdict = "dropped (no loopback request)";
    } else {
      bool end_point = true;
      for (int i = 0; i < 16; ++i) end_point = end_point && cell[atmcell::LB_LOCATION_AT + i] == 0xFF;
      const bool f4 = h.pti == atmcell::PTI_USER;
      const bool served = f4 ? paths.count(h.vpi) != 0 : conns.count({h.vpi, h.vci}) != 0;
      if (!end_point) {
        verdict = "dropped (location)";
      } else if (!served) {
        verdict = f4 ? "no such path" : "no such connection";
      } else {
        answer = true;
        verdict = f4 ? "answered (path)" : "answered (connection)";
      }
    }
    // Logged before the answer goes: whoever got the answer finds the line.
    fprintf(log, " tag=%u: %s\n", atmcell::loopback_tag(cell), verdict);
    if (answer) {
      cell[atmcell::LB_INDICATION_AT] = 0;
      atmcell::seal_crc10(cell);
      sendto(fd, cell, atmcell::CELL_SIZE, 0, reinterpret_cast<const sockaddr *>(&from), from_len);
    }
  }
  close(fd);
  return 0;
}
