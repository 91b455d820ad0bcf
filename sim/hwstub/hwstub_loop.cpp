/*
 * Sends frames that arrive on a network interface back out of it, changed in place by loop_frame
 * according to the layer code. loop_start opens and binds an AF_PACKET socket and hands it to a
 * background thread running run, which polls, receives, rewrites, sends and counts. The stop flag
 * and the counters are atomics shared with that thread, while g_running is touched only by the
 * calling side. loop_stop raises the flag and joins the thread, which closes the socket itself.
 */
#include "hwstub/hwstub_loop.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace hwstub {

namespace {

constexpr std::size_t ETH_HEADER = 14, VLAN_TAG = 4, MAX_FRAME = 9216;
constexpr uint16_t TYPE_VLAN = 0x8100, TYPE_QINQ = 0x88A8, TYPE_IPV4 = 0x0800, TYPE_IPV6 = 0x86DD;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;
constexpr int POLL_MS = 100;

std::thread g_thread;
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_frames{0}, g_bytes{0};
bool g_running = false;

void swap_bytes(uint8_t *a, uint8_t *b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

void run(int fd, uint8_t layer_code) {
  uint8_t frame[MAX_FRAME];
  // poll times out every POLL_MS, so the stop flag is checked at least that often and loop_stop's
  // join waits at most about 100 ms.
  while (!g_stop.load()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, POLL_MS) <= 0) continue;
    struct sockaddr_ll from {};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    // Drops runts shorter than an Ethernet header, and frames seen going out, which include this
    // socket's own sends; without that check each looped frame would be looped again.
    if (n < static_cast<ssize_t>(ETH_HEADER) || from.sll_pkttype == PACKET_OUTGOING) continue;
    loop_frame(frame, static_cast<std::size_t>(n), layer_code);
    // Only fully sent frames are counted; failed or short sends leave the counters unchanged.
    if (send(fd, frame, static_cast<std::size_t>(n), 0) == n) {
      g_frames.fetch_add(1);
      g_bytes.fetch_add(static_cast<uint64_t>(n));
    }
  }
  // The thread owns the socket, so the descriptor is closed here and not by loop_stop.
  close(fd);
}

}  // namespace

void loop_frame(uint8_t *frame, std::size_t length, uint8_t layer_code) {
  // Codes 0 and 1 leave the frame as it is; from 2 on the destination MAC (bytes 0..5) and source
  // MAC (6..11) trade places.
  if (layer_code < 2 || length < ETH_HEADER) return;
  swap_bytes(frame, frame + 6, 6);
  if (layer_code < 3) return;
  std::size_t at = 12;
  uint16_t type = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
  // Steps over stacked 4-byte VLAN or QinQ tags; with one 0x8100 tag, at moves from 12 to 16 and
  // the IP header starts at 18.
  while ((type == TYPE_VLAN || type == TYPE_QINQ) && at + VLAN_TAG + 2 <= length) {
    at += VLAN_TAG;
    type = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
  }
  const std::size_t ip = at + 2;
  std::size_t l4 = 0;
  uint8_t proto = 0;
  if (type == TYPE_IPV4 && ip + 20 <= length) {
    swap_bytes(frame + ip + 12, frame + ip + 16, 4);  // the checksum's sum does not change
    // IHL counts 32-bit words, so IHL 5 puts the transport header 20 bytes in.
    l4 = ip + static_cast<std::size_t>(frame[ip] & 0x0F) * 4;
    proto = frame[ip + 9];
  } else if (type == TYPE_IPV6 && ip + 40 <= length) {
    swap_bytes(frame + ip + 8, frame + ip + 24, 16);
    l4 = ip + 40;
    proto = frame[ip + 6];
  } else {
    return;
  }
  // Source and destination ports are the first two 16-bit fields of both TCP and UDP, so one swap
  // serves both.
  if (layer_code < 4 || (proto != PROTO_UDP && proto != PROTO_TCP) || l4 + 4 > length) return;
  swap_bytes(frame + l4, frame + l4 + 2, 2);
}

bool loop_start(const char *ifname, uint8_t layer_code) {
  // Stopping first guarantees a single loop thread and socket at a time.
  loop_stop();
  const unsigned index = if_nametoindex(ifname);
  if (index == 0) return false;
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return false;
  struct sockaddr_ll at {};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
    close(fd);
    return false;
  }
  // Counters are reset before the thread starts, so loop_counts never mixes two loops.
  g_frames = 0;
  g_bytes = 0;
  g_stop = false;
  g_thread = std::thread(run, fd, layer_code);
  g_running = true;
  return true;
}

void loop_stop() {
  if (!g_running) return;
  g_stop = true;
  g_thread.join();
  g_running = false;
}

bool loop_running() { return g_running; }

void loop_counts(uint64_t *frames, uint64_t *bytes) {
  *frames = g_frames.load();
  *bytes = g_bytes.load();
}

}  // namespace hwstub
