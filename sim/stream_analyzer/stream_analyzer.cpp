// stream_analyzer as the device has it, on a host: it joins the message system on the queue
// stream_an-r (53), receives the IPTV channel the test names as UDP multicast, parses the MPEG
// transport stream in it (ISO/IEC 13818-1) and reports each second.
//
//   stream_analyzer --bTestNo=INDEX
//
// To test_ctrl (MSG_CE_TEST_COMMON, header byte 7 = INDEX, the u16 event at message bytes 15..16):
//   73  ready for the configuration message
//   77  a results file was written: u32 mode at 17 (1 single channel, 2 monitor list)
//   129 the QoS marking of the stream, once after the first datagram: u8 count n = 1 at 20, the VLAN
//       priority at 21 (0: the host sees no tag), the TOS byte the datagram carried (IP_RECVTOS) at 24
// From test_ctrl: 76, the configuration message (message bytes 17..148): u32 command (1 single
// channel, 2 monitor, 0 channel change), u32 test type, the interface name (20 characters, or
// "if_no_name": the kernel's choice), a second name, the configuration file's device path (32) and
// the results file's (32), PPP flag, bridge flag, TOS, VLAN item. Both paths must name files in
// "/home/str_ana" (anything else is refused); they are resolved under APPCORE_ROOT. The
// configuration file is the 8,816-byte image: a 66-byte profile (byte 0 the current channel), then
// 250 channel entries of 35 bytes {group address with its first octet in byte 3, a second address,
// u16 port, 25-byte name}.
//
// Each command (re)reads the configuration file and joins the current channel's group on the named
// interface (IP_ADD_MEMBERSHIP); the statistics of the PIDs start anew.
//
// The results file (1,176 bytes, big-endian, written whole each second and renamed into place), by
// position. Main block:
//   0   status: 0 a stream was received in the second, 1 none
//   1   the current channel index; 2 the count of configurations applied (1..255, never 0)
//   3   u16 TS sync losses (TR 101 290 1.1: five or more consecutive packets without sync byte)
//   5   the channel's name (25 bytes); 30 the group address (network order); 34 u16 the port
//   53  1 when datagrams came but no packet in them was a TS packet (the TS part is void)
//   95  u16 continuity count errors (counter A); 101 u16 duplicate packets (counter B)
//   107 u16 the longest interval between two PCRs of a PID, in ms
//   115 1 (loss evaluation with counters A and B)
//   116 u16 lost TS packets: the packets the continuity counters of the PIDs skipped
//   148 u32 the stream's bit rate in kbit/s (UDP payload)
//   164 u32 datagrams received
//   184 u16 received TS packets
//   196 u16 PIDs seen
// TS block (file bytes 204..251):
//   0   u16 sync byte errors (1.2)
//   6   u16 continuity count errors (1.4)
//   14  u32 packets with the transport error indicator set (2.1)
//   34  u16 PAT and PMT errors (1.3, 1.5: no PAT / no PMT of a program in the second)
// ES blocks (file bytes 252 + 77·i, the elementary streams of the PMT, at most 12):
//   0   the stream's number from 1; 2 u16 its PID; 4 its stream_type; 6 1 video, 2 audio, 0 other
//   17  u16 packets; 29 u32 payload bytes; 45 u32 bit rate in kbit/s; 65 u16 continuity errors
// Scan mode (command 3): the configuration names only the scan file (4,528 bytes: a 1,028-byte scan
// profile {byte 1 the seconds per channel, bytes 2..201 100 entries {channel index, enabled}}, then
// 100 slots of 35 bytes, the channel entries of the enabled ones). Each enabled slot's channel is
// joined in turn for the seconds of byte 1 (at least 1), then event 77 {u8 slot, u8 valid: datagrams
// came, u16 the bit rate measured over the slot's seconds in kbit/s} is sent; after the last slot
// the analyzer ends (exit status 0).
// Monitor mode (command 2): a 301-byte list of the channel entries 0..6 {2 bytes 0, name 25,
// u32 group address, u32 second address, u16 port, VLAN count 0, two u16 VLAN ids 0, PPP flag 0}
// and event 77 mode 2.
//
// It ends on SIGTERM, or when its parent is gone. Starts, configurations and joins are logged to
// $APPCORE_ROOT/var/log/stream_analyzer.log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "standin_call.h"
#include "ts_analysis.h"

namespace {

constexpr uint8_t OWN = IPC_STREAM_AN_R;
constexpr uint16_t EV_READY = 73, EV_CONFIG = 76, EV_RESULT = 77, EV_QOS = 129;
constexpr std::size_t IMAGE_SIZE = 8816, PROFILE_SIZE = 66, CHANNEL_SIZE = 35, NOF_CHANNELS = 250;
constexpr std::size_t RESULT_SIZE = 1176, TS_AT = 204, ES_AT = 252, ES_SIZE = 77;
constexpr std::size_t MONITOR_ENTRY = 43, NOF_MONITOR = 7;
constexpr const char *DIRECTORY = "/home/str_ana/";
constexpr uint32_t CMD_SCAN = 3;
constexpr std::size_t SCAN_SIZE = 4528, SCAN_PROFILE_SIZE = 1028, NOF_SLOTS = 100;

struct State {
  uint8_t index = 0;
  uint32_t command = 0;
  char if_name[21] = {};
  std::string conf_path, results_path;     // host paths
  uint8_t image[IMAGE_SIZE] = {};
  uint8_t generation = 0;
  bool configured = false;
  int sock = -1;
  in_addr group{};
  uint16_t port = 0;
  bool qos_sent = false;
  tsa::TsAnalysis ts;
  // Scan mode: the slot now measured (NOF_SLOTS: none), its seconds so far and what they carried.
  uint8_t scan[SCAN_SIZE] = {};
  std::size_t slot = NOF_SLOTS;
  unsigned seconds = 0;
  uint64_t scan_bytes = 0;
  uint32_t scan_datagrams = 0;
};

State g;
FILE *g_log = nullptr;
int g_term_pipe[2] = {-1, -1};

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void on_term(int) {
  const char c = 1;
  (void)!write(g_term_pipe[1], &c, 1);
}

void send_event(uint16_t event, const uint8_t *data, uint16_t length) {
  if (!standin_send_event(OWN, g.index, event, data, length)) logf("event %u not delivered", event);
}

void quit(int status) {
  remove_rcv_msg_queue(OWN);
  exit(status);
}

// A device path of a file directly in the analyzer's folder, resolved under the root; "" otherwise.
std::string file_path(const uint8_t *field) {
  char p[33] = {};
  memcpy(p, field, 32);
  const std::size_t n = strlen(DIRECTORY);
  if (strncmp(p, DIRECTORY, n) != 0 || p[n] == '\0' || strchr(p + n, '/') != nullptr || strcmp(p + n, "..") == 0 ||
      strcmp(p + n, ".") == 0) {
    return "";
  }
  return root_path(p);
}

bool read_file(uint8_t *out, std::size_t size) {
  const int fd = open(g.conf_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size);
  std::size_t got = 0;
  while (ok && got < size) {
    const ssize_t r = read(fd, out + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(fd);
  return ok && got == size;
}

bool read_image() { return read_file(g.image, IMAGE_SIZE); }

const uint8_t *channel(std::size_t i) { return g.image + PROFILE_SIZE + i * CHANNEL_SIZE; }

void leave() {
  if (g.sock >= 0) close(g.sock);
  g.sock = -1;
}

// Joins the group of a channel entry on the named interface.
bool join_entry(const uint8_t *c) {
  leave();
  const uint8_t addr[4] = {c[3], c[2], c[1], c[0]};
  memcpy(&g.group, addr, 4);
  g.port = get_be16(c + 8);
  g.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g.sock < 0) return false;
  const int one = 1;
  setsockopt(g.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(g.sock, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  int buffer = 1 << 20;
  setsockopt(g.sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(g.port);
  local.sin_addr = g.group;  // only the group's datagrams
  ip_mreqn mreq{};
  mreq.imr_multiaddr = g.group;
  mreq.imr_ifindex = strcmp(g.if_name, "if_no_name") == 0 ? 0 : static_cast<int>(if_nametoindex(g.if_name));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &g.group, text, sizeof text);
  if (bind(g.sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      setsockopt(g.sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    logf("join %s:%u on %s failed: %s", text, g.port, g.if_name, strerror(errno));
    leave();
    return false;
  }
  logf("join %s:%u on %s", text, g.port, g.if_name);
  return true;
}

// Joins the current channel's group.
bool join() {
  const uint8_t current = g.image[0];
  if (current >= NOF_CHANNELS) {
    leave();
    logf("channel %u outside the table", current);
    return false;
  }
  return join_entry(channel(current));
}

// ---- scan mode ----

unsigned scan_seconds() { return g.scan[1] != 0 ? g.scan[1] : 1; }

// The next enabled slot from `from` joined; false after the last.
bool scan_next(std::size_t from) {
  for (std::size_t i = from; i < NOF_SLOTS; ++i) {
    if (g.scan[2 + 2 * i + 1] != 1) continue;
    g.slot = i;
    g.seconds = 0;
    g.scan_bytes = 0;
    g.scan_datagrams = 0;
    g.ts.reset_stream();
    join_entry(g.scan + SCAN_PROFILE_SIZE + i * CHANNEL_SIZE);
    return true;
  }
  g.slot = NOF_SLOTS;
  leave();
  return false;
}

// One second of the slot measured; after its seconds the slot's result, then the next slot (or the end).
void scan_tick() {
  g.scan_bytes += g.ts.payload_bytes;
  g.scan_datagrams += g.ts.datagrams;
  if (++g.seconds < scan_seconds()) return;
  const uint64_t kbits = g.scan_bytes * 8 / 1000 / g.seconds;
  uint8_t d[4] = {static_cast<uint8_t>(g.slot), static_cast<uint8_t>(g.scan_datagrams != 0 ? 1 : 0), 0, 0};
  put_be16(d + 2, static_cast<uint16_t>(kbits > 65535 ? 65535 : kbits));
  logf("slot %zu valid=%u %llu kbit/s", g.slot, d[1], static_cast<unsigned long long>(kbits));
  send_event(EV_RESULT, d, sizeof d);
  if (!scan_next(g.slot + 1)) {
    logf("scan done");
    quit(0);
  }
}

void configure_scan(const std::string &conf) {
  g.conf_path = conf;
  if (!read_file(g.scan, SCAN_SIZE)) {
    logf("scan file %s not readable as %zu bytes", conf.c_str(), SCAN_SIZE);
    return;
  }
  logf("scan config if=%s seconds=%u", g.if_name, scan_seconds());
  g.configured = true;
  if (!scan_next(0)) {
    logf("no enabled slot");
    quit(0);
  }
}


void configure(const LX_MSG_TYPE *m) {
  if (m->wLength.get() < LX_MSG_MIN_LENGTH + 134) {
    logf("configuration message of %u bytes, dropped", m->wLength.get());
    return;
  }
  const uint8_t *d = msg_bytes(m) + 17;
  const std::string conf = file_path(d + 48), results = file_path(d + 80);
  if (get_be32(d) == CMD_SCAN && !conf.empty()) {
    g.command = CMD_SCAN;
    memcpy(g.if_name, d + 8, 20);
    g.if_name[20] = '\0';
    configure_scan(conf);
    return;
  }
  if (conf.empty() || results.empty()) {
    logf("configuration names files outside %s, refused", DIRECTORY);
    return;
  }
  g.command = get_be32(d);
  memcpy(g.if_name, d + 8, 20);
  g.if_name[20] = '\0';
  g.conf_path = conf;
  g.results_path = results;
  if (!read_image()) {
    logf("configuration file %s not readable as %zu bytes", conf.c_str(), IMAGE_SIZE);
    return;
  }
  logf("config command=%u type=%u if=%s channel=%u", g.command, get_be32(d + 4), g.if_name, g.image[0]);
  g.generation = static_cast<uint8_t>(g.generation == 255 ? 1 : g.generation + 1);
  g.configured = true;
  g.ts.reset_stream();
  g.qos_sent = false;
  join();
}

void datagram() {
  uint8_t buffer[65536];
  char control[64];
  for (;;) {
    iovec iov{buffer, sizeof buffer};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(g.sock, &mh, 0);
    if (n < 0) return;
    g.ts.datagram(buffer, static_cast<std::size_t>(n), standin_now_us());
    if (!g.qos_sent) {
      for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
          uint8_t d[8] = {};
          d[3] = 1;                  // message byte 20: one priority byte follows
          d[4] = 0;                  // byte 21: no VLAN tag seen on the host
          d[7] = *CMSG_DATA(c);      // byte 24: the TOS byte
          send_event(EV_QOS, d, sizeof d);
          logf("tos 0x%02X", d[7]);
          g.qos_sent = true;
        }
      }
    }
  }
}

// ---- the results ----

bool write_file(const uint8_t *data, std::size_t length) {
  const std::string tmp = g.results_path + ".new";
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, data, length) == static_cast<ssize_t>(length);
  close(fd);
  if (!ok || rename(tmp.c_str(), g.results_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v > 65530 ? 65530 : v); }

void report_single() {
  const tsa::TsAnalysis &t = g.ts;
  uint8_t f[RESULT_SIZE] = {};
  const uint8_t *c = channel(g.image[0] < NOF_CHANNELS ? g.image[0] : 0);
  f[0] = t.datagrams == 0 ? 1 : 0;
  f[1] = g.image[0];
  f[2] = g.generation;
  put_be16(f + 3, u16(t.sync_losses));
  memcpy(f + 5, c + 10, 25);
  memcpy(f + 30, &g.group, 4);
  put_be16(f + 34, g.port);
  f[53] = t.datagrams != 0 && t.packets == 0 ? 1 : 0;
  put_be16(f + 95, u16(t.cc_errors));
  put_be16(f + 101, u16(t.duplicates));
  put_be16(f + 107, u16(t.pcr_max_ms));
  f[115] = 1;
  put_be16(f + 116, u16(t.lost));
  put_be32(f + 148, static_cast<uint32_t>(uint64_t(t.payload_bytes) * 8 / 1000));
  put_be32(f + 164, t.datagrams);
  put_be16(f + 184, u16(t.packets));
  put_be16(f + 196, u16(t.pids_seen));
  uint8_t *ts = f + TS_AT;
  put_be16(ts + 0, u16(t.sync_errors));
  put_be16(ts + 6, u16(t.cc_errors));
  put_be32(ts + 14, t.tei);
  put_be16(ts + 34, static_cast<uint16_t>((t.pat_seen ? 0 : 1) + (t.nof_pmt > 0 && !t.pmt_seen ? 1 : 0)));
  for (std::size_t i = 0; i < t.nof_es; ++i) {
    uint8_t *e = f + ES_AT + i * ES_SIZE;
    const tsa::Pid &p = t.pid(t.es[i].pid);
    e[0] = static_cast<uint8_t>(i + 1);
    put_be16(e + 2, t.es[i].pid);
    e[4] = t.es[i].stream_type;
    e[6] = tsa::es_kind(t.es[i].stream_type);
    put_be16(e + 17, u16(p.packets));
    put_be32(e + 29, p.bytes);
    put_be32(e + 45, static_cast<uint32_t>(uint64_t(p.bytes) * 8 / 1000));
    put_be16(e + 65, u16(p.cc_errors));
  }
  if (!write_file(f, sizeof f)) {
    logf("results file not written: %s", strerror(errno));
    return;
  }
  uint8_t d[4];
  put_be32(d, 1);
  send_event(EV_RESULT, d, sizeof d);
}

void report_monitor() {
  uint8_t f[MONITOR_ENTRY * NOF_MONITOR] = {};
  for (std::size_t i = 0; i < NOF_MONITOR; ++i) {
    uint8_t *e = f + i * MONITOR_ENTRY;
    const uint8_t *c = channel(i);
    memcpy(e + 2, c + 10, 25);
    for (int k = 0; k < 4; ++k) {
      e[27 + k] = c[3 - k];
      e[31 + k] = c[7 - k];
    }
    memcpy(e + 35, c + 8, 2);
  }
  if (!write_file(f, sizeof f)) return;
  uint8_t d[4];
  put_be32(d, 2);
  send_event(EV_RESULT, d, sizeof d);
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
  unsigned long index = 0;
  if (argc != 2 || strncmp(argv[1], "--bTestNo=", 10) != 0 || !number(argv[1] + 10, 10, &index)) {
    fprintf(stderr, "usage: stream_analyzer --bTestNo=INDEX\n");
    return 2;
  }
  g.index = static_cast<uint8_t>(index);
  if (!sandbox_port_ready("stream_analyzer")) return 1;
  g_log = fopen(root_path("/var/log/stream_analyzer.log").c_str(), "a");
  logf("start %s", argv[1]);

  const pid_t parent = getppid();
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  OwnProcessId = OWN;
  init_messages();
  create_rcv_msg_queue(OWN);
  send_event(EV_READY, nullptr, 0);

  int64_t next_us = standin_now_us() + 1000000;
  for (;;) {
    if (getppid() != parent) quit(0);
    const int64_t left = next_us - standin_now_us();
    if (left <= 0) {
      if (g.configured) {
        if (g.command == CMD_SCAN) {
          if (g.slot < NOF_SLOTS) scan_tick();
        } else if (g.command == 2) {
          report_monitor();
        } else {
          report_single();
        }
      }
      g.ts.reset_second();
      next_us += 1000000;
      continue;
    }
    const int32_t fds[3] = {g_term_pipe[0], g.sock, -1};
    LX_MSG_TYPE *m = nullptr;
    const int32_t r = rcv_msg_extended(OWN, &m, fds, static_cast<int32_t>(left / 1000) + 1);
    if (r == 0 && m == nullptr) {
      logf("end on SIGTERM");
      quit(0);
    }
    if (r == 1 && m == nullptr) datagram();
    if (m == nullptr) continue;
    const uint16_t event = msg_type(m) == MSG_CE_TEST_COMMON && m->wLength.get() >= LX_MSG_MIN_LENGTH + 2
                               ? get_be16(m->abBody)
                               : 0xFFFF;
    if (event == EV_CONFIG) {
      configure(m);
    } else {
      logf("message %u event %u ignored", msg_type(m), event);
    }
    release_msg(&m);
  }
}
