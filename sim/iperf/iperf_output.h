// The lines that Debian's iperf3 (3.12) and iperf (2.1.8) print, read by the device's iperf and
// iperf3 (sim/iperf): the connected streams, the interval and summary rows of a stream or of the
// sum of the streams, errors and the end on a signal. Run with "-f k", the rates have their Kbit/s
// digits. Any line of any content may come; what is none of these is nothing.
#pragma once

#include <cstdint>
#include <string>

enum class IperfLine { kNone, kConnected, kRow, kError, kInterrupt, kServerReport };

enum class IperfSide { kNone, kSender, kReceiver };

// "[  5] local A port N connected to B port M" (iperf3), "... connected with ..." (iperf 2).
struct IperfConnected {
  std::string id;
  uint32_t local_port = 0;
  uint32_t remote_port = 0;
};

// "[ID][ROLE] START-END sec TRANSFER UNIT RATE UNIT [COUNT [SIZE UNIT]] [JITTER ms LOST/TOTAL (P%)]
// [sender|receiver]"
struct IperfRow {
  std::string id;        // "5", "SUM"
  std::string role;      // "TX-C", "RX-C" of a bidirectional iperf3 run, else ""
  double start = 0, end = 0;   // seconds
  double transfer = 0;   // bytes, as the text shows them (rounded)
  double rate = 0;       // bit/s
  bool has_count = false;      // retransmits (TCP sender) or datagrams (UDP interval)
  uint32_t count = 0;
  bool has_size = false;       // congestion window (TCP sender intervals)
  double size = 0;             // bytes
  bool has_loss = false;       // UDP summary
  double jitter_ms = 0;
  uint32_t lost = 0, total = 0;
  IperfSide side = IperfSide::kNone;
};

// One line without its line end. *text gets the message of an error or interrupt line.
IperfLine iperf_parse_line(const char *line, IperfConnected *conn, IperfRow *row, std::string *text);
