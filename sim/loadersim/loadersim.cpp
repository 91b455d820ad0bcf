// loadersim: plays the peer processor behind the mailbox device for update.
//
// As the kerdos side it takes MSG_FU_PART_HEADER, the MSG_FU_PART_BLOCK messages and MSG_FU_STATUS
// (6-byte little-endian wire header, length field 11 + body, class 3), checks the framing and that
// the loader image arrived whole, and after status 0 starts "the loader". As the loader it first
// announces itself with PPCEXP_CMD_DEVICE_VERSION_INFO (big-endian length, optionally split into
// 0x8E segments), then checks every signal update writes (segment header 00 00 01, little-endian
// length matching the bytes, known command with its length, part data only inside a part) and
// answers each with one PPCEXP_CMD_ACK (when it answers late, it checks that update waited for
// it). Parts without data are update's own flash parts, of which the loader only shows progress. A
// reboot request sends it back to the kerdos side.
//
// Every event is one line on stdout; framing faults found in what update sent are lines starting
// with "error". Options make it misbehave the way a real peer can: answer late, not start, stop
// acknowledging, stop taking messages for a while, or send noise before its announcement.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mailbox_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Message ids as read from the first two bytes, little-endian, of a kerdos-side frame.
constexpr uint16_t MSG_FU_PART_HEADER = 119;
constexpr uint16_t MSG_FU_PART_BLOCK = 120;
constexpr uint16_t MSG_FU_STATUS = 121;
// Loader command bytes, found at byte 5 of a loader segment, after 00 00 01 and the two length
// bytes.
constexpr uint8_t CMD_PART_DATA = 0x84, CMD_REBOOT = 0x87, CMD_PART_HEADER = 0x8D, CMD_ACK = 0x91,
                  CMD_DISPLAY = 0x92, CMD_DEVICE_VERSION_INFO = 0x95;
// The most signal bytes per segment; a 259-byte announcement fits into a single segment.
constexpr size_t SEG_PAYLOAD_MAX = 379;
// Size of a MSG_FU_PART_HEADER body. The loader's PART_HEADER carries one such entry after its
// state byte, followed by a 32-bit size, which makes its length 1 + 1 + 137 + 4 = 143.
constexpr size_t ENTRY_PASSED = 137;

struct Options {
  std::string root;
  std::string save;
  bool loader = false;
  bool no_start = false;
  bool noise = false;
  int segments = 1;
  int late_ms = 0;
  int ack_late_ms = 0;
  // -1 acknowledges every signal; 3 acknowledges the first three and none after them.
  long silent_after = -1;
  // -1 never equals a block count, so the default never stalls.
  long stall_after_blocks = -1;
  int stall_ms = 0;
  unsigned serial = 4711;
  unsigned major = 2, minor = 7;
  // The announcement's length field, command byte included, so the payload is one byte less,
  // capped at 256; main accepts only 1..2000.
  unsigned version_length = 257;
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Does nothing without --save; a file that cannot be opened is skipped silently, and an existing
// one is overwritten.
void save_file(const Options &o, const char *name, const uint8_t *data, size_t n) {
  if (o.save.empty()) return;
  const std::string path = o.save + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(data, 1, n, f);
  fclose(f);
}

// Plays both sides over one mailbox connection: loader_ decides whether data frames go to
// on_kerdos or on_loader. entry_, image_, length_ and blocks_ hold the kerdos side's transfer, and
// the part_ fields hold the loader's current part. o_ is a reference, so the Options must outlive
// the Peer, as main's do.
class Peer {
 public:
  explicit Peer(const Options &o) : o_(o), loader_(o.loader) {}

  // After a successful listen it never returns. fsync and ioctl frames are only printed, whichever
  // side is playing.
  int run() {
    const std::string path = o_.root + "/dev/spi_fpga0";
    if (!srv_.listen_at(path)) {
      fprintf(stderr, "loadersim: cannot listen at %s\n", path.c_str());
      return 1;
    }
    printf("listening %s\n", path.c_str());
    for (;;) {
      if (srv_.client_fd() < 0) {
        // Waits up to one second for a client. The announcement is sent on connect only while the
        // loader has not yet announced, so a client that reconnects to an already announced loader
        // gets none.
        if (!srv_.accept_client(1000)) continue;
        printf("client\n");
        if (loader_ && !announced_) announce();
      }
      uint8_t tag = 0;
      Bytes m;
      // Fails on a one-second timeout or when the client goes; "left" is printed only in the
      // latter case.
      if (!srv_.read_frame(&tag, &m, 1000)) {
        if (srv_.client_fd() < 0) printf("left\n");
        continue;
      }
      if (tag == mailbox_sim::TAG_FSYNC) {
        printf("fsync\n");
      } else if (tag == mailbox_sim::TAG_IOCTL) {
        // The first four bytes as little-endian, or 0 when the frame is shorter.
        printf("ioctl 0x%X\n", m.size() >= 4 ? le32(m.data()) : 0);
      } else if (loader_) {
        on_loader(m);
      } else {
        on_kerdos(m);
      }
    }
  }

 private:
  // --- the kerdos side
  void on_kerdos(const Bytes &m) {
    // Frame layout: id in bytes 0..1, length field 11 + body in bytes 2..3, class at 4 and
    // instance at 5. A 256-byte block is 262 bytes with length field 267. A wrong length field or
    // class is reported but the frame is still handled; only a frame shorter than 6 bytes is
    // dropped.
    if (m.size() < 6) return error("kerdos message of %zu bytes", m.size());
    const uint16_t id = le16(&m[0]);
    const size_t body = m.size() - 6;
    if (le16(&m[2]) != 11 + body) error("kerdos length field %u for a body of %zu", le16(&m[2]), body);
    if (m[4] != 3) error("kerdos class byte %u", m[4]);
    const uint8_t *b = m.data() + 6;
    switch (id) {
      case MSG_FU_PART_HEADER:
        if (body != ENTRY_PASSED) return error("MSG_FU_PART_HEADER body %zu", body);
        // A new header starts over, discarding any image taken so far; the expected length comes
        // from bytes 115..118 of the entry.
        entry_.assign(b, b + body);
        image_.clear();
        blocks_ = 0;
        length_ = le32(b + 115);
        printf("kerdos MSG_FU_PART_HEADER part=%u length=%u instance=%u\n", b[0], length_, m[5]);
        return;
      case MSG_FU_PART_BLOCK: {
        if (body != 256) return error("MSG_FU_PART_BLOCK body %zu", body);
        if (entry_.empty()) return error("MSG_FU_PART_BLOCK before MSG_FU_PART_HEADER");
        if (image_.size() >= length_) return error("MSG_FU_PART_BLOCK past the part's %u bytes", length_);
        // Only the bytes still missing are kept: for a length of 1000 the blocks yield 256, 256,
        // 256 and 232 bytes, and a fifth block is an error.
        const size_t take = std::min<size_t>(256, length_ - image_.size());
        image_.insert(image_.end(), b, b + take);
        ++blocks_;
        if (blocks_ == o_.stall_after_blocks) {
          printf("stalled after %u blocks\n", blocks_);
          // Sleeping here means no frame is read from the mailbox meanwhile.
          usleep(unsigned(o_.stall_ms) * 1000u);  // a busy kerdos side: the mailbox fills up
        }
        return;
      }
      case MSG_FU_STATUS:
        if (body != 3) return error("MSG_FU_STATUS body %zu", body);
        // The warning count is big-endian, unlike the frame header: bytes 01 02 give 258.
        printf("kerdos MSG_FU_STATUS status=%u warnings=%u blocks=%u bytes=%zu\n", b[0], (b[1] << 8) | b[2], blocks_,
               image_.size());
        if (b[0] == 0) start_loader();
        return;
      default:
        printf("kerdos message %u with %zu body bytes\n", id, body);
    }
  }

  void start_loader() {
    // The loader starts only with a header taken and exactly length_ bytes received.
    if (entry_.empty() || image_.size() != length_) {
      return error("status 0 with %zu of %u loader bytes", image_.size(), length_);
    }
    // Saved before the --no-start check, so the image is kept even when the loader never starts.
    save_file(o_, "loader.entry", entry_.data(), entry_.size());
    save_file(o_, "loader.img", image_.data(), image_.size());
    if (o_.no_start) {
      printf("loader not started\n");
      return;
    }
    // Frames that update sends meanwhile stay unread until the sleep ends.
    if (o_.late_ms > 0) usleep(unsigned(o_.late_ms) * 1000u);
    loader_ = true;
    announce();
  }

  // --- the loader
  void announce() {
    // The noise goes out before the real announcement, whose payload is a 256-byte pattern
    // computed from the index, with the serial in bytes 0..3 (least significant byte first) and
    // the version in bytes 14 and 15.
    if (o_.noise) send_noise();
    Bytes info(256, 0);
    for (size_t i = 0; i < info.size(); ++i) info[i] = uint8_t(i * 13 + 5);
    for (int k = 0; k < 4; ++k) info[k] = uint8_t(o_.serial >> (8 * k));
    info[14] = uint8_t(o_.major);
    info[15] = uint8_t(o_.minor);
    // The payload is version_length - 1 bytes, cut to 256. The default 257 gives 256; 10 gives 9,
    // dropping the version bytes; 300 still sends 256 while the length field says 300.
    const size_t payload = o_.version_length > 0 ? std::min<size_t>(o_.version_length - 1, info.size()) : 0;
    info.resize(payload);
    save_file(o_, "device_version_info.bin", info.data(), info.size());
    Bytes sig = signal(CMD_DEVICE_VERSION_INFO, info, o_.version_length);
    send_segments(sig, o_.segments);
    announced_ = true;
    printf("loader DEVICE_VERSION_INFO serial=%u loader=%u.%u length=%u segments=%d\n", o_.serial, o_.major, o_.minor,
           o_.version_length, o_.segments);
  }

  // The loader's signal: big-endian length (command + payload), command, payload.
  static Bytes signal(uint8_t cmd, const Bytes &payload, unsigned length) {
    // The length is cut to 16 bits; an acknowledgement with length 1 and no payload is 00 01 91.
    Bytes s{uint8_t(length >> 8), uint8_t(length), cmd};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
  }

  void send_segments(const Bytes &sig, int count) {
    // At least enough segments for 379 bytes each, and at least count. With 259 bytes and count 3,
    // piece is 87, so the segments carry 87, 87 and 85 bytes. When count exceeds the bytes, the
    // last segments come out empty: 3 bytes in 5 give 1, 1, 1, 0, 0.
    size_t need = (sig.size() + SEG_PAYLOAD_MAX - 1) / SEG_PAYLOAD_MAX;
    size_t n = std::max<size_t>(need, size_t(count < 1 ? 1 : count));
    const size_t piece = (sig.size() + n - 1) / n;
    for (size_t i = 0; i < n; ++i) {
      // Segment header: 0x8E when the signal is split and 0 when it is not, then the index and the
      // count.
      Bytes seg{uint8_t(n > 1 ? 0x8E : 0x00), uint8_t(i), uint8_t(n)};
      const size_t from = std::min(sig.size(), i * piece);
      const size_t to = std::min(sig.size(), from + piece);
      seg.insert(seg.end(), sig.begin() + long(from), sig.begin() + long(to));
      srv_.send_message(seg.data(), seg.size());
    }
  }

  // What a loader starting up may leave on the link: a stray acknowledgement, a cut segment, a
  // signal too long for any receive buffer, and one whose length field claims more than it has.
  void send_noise() {
    send_segments(signal(CMD_ACK, {}, 1), 1);
    const uint8_t cut[2] = {0x00, 0x00};
    srv_.send_message(cut, sizeof cut);
    // A payload of 2271 bytes with length field 2272 makes a 2274-byte signal, sent as six
    // 379-byte segments.
    Bytes huge = signal(CMD_DEVICE_VERSION_INFO, Bytes(6 * SEG_PAYLOAD_MAX - 3, 0x5A), 6 * SEG_PAYLOAD_MAX - 2);
    send_segments(huge, 6);
    // The length field claims 9 while only the command and two payload bytes follow.
    send_segments(signal(CMD_DISPLAY, {1, 2}, 9), 1);
    printf("loader noise sent\n");
  }

  void ack() {
    // Every checked signal is counted, including those left unacknowledged.
    ++signals_;
    if (o_.silent_after >= 0 && signals_ > o_.silent_after) {
      printf("loader silent\n");
      return;
    }
    if (o_.ack_late_ms > 0) {
      usleep(unsigned(o_.ack_late_ms) * 1000u);
      // update writes the next signal only after this acknowledgement: nothing may wait yet.
      pollfd p{srv_.client_fd(), POLLIN, 0};
      if (poll(&p, 1, 0) > 0) error("signal %ld followed before its acknowledgement", signals_);
    }
    send_segments(signal(CMD_ACK, {}, 1), 1);
  }

  void on_loader(const Bytes &m) {
    // The signal is acknowledged even when check_signal found faults in it.
    check_signal(m);
    ack();
    if (m.size() >= 6 && m[5] == CMD_REBOOT) {
      // Data frames go to the kerdos side again; the next announcement comes from start_loader or
      // from a new client connection.
      loader_ = false;  // the peer processor restarts its own firmware
      announced_ = false;
    }
  }

  void check_signal(const Bytes &m) {
    if (m.size() < 6) return error("loader segment of %zu bytes", m.size());
    // A wrong header is reported but checking goes on; a wrong length stops it, because the
    // command could not be trusted.
    if (m[0] != 0 || m[1] != 0 || m[2] != 1) error("loader segment header %02X %02X %02X", m[0], m[1], m[2]);
    const unsigned length = le16(&m[3]);
    // The length counts from byte 5 on: a DISPLAY signal has length 6 and is 11 bytes long.
    if (length + 5 != m.size()) return error("loader length field %u for %zu bytes", length, m.size());
    const uint8_t cmd = m[5];
    const uint8_t *p = m.data() + 6;
    struct {
      uint8_t cmd;
      unsigned length;
    } const expected[] = {{CMD_PART_HEADER, 143}, {CMD_PART_DATA, 257}, {CMD_DISPLAY, 6}, {CMD_REBOOT, 1}};
    bool known = false;
    for (const auto &e : expected) {
      if (e.cmd != cmd) continue;
      known = true;
      if (e.length != length) return error("loader command 0x%X with length %u", cmd, length);
    }
    if (!known) return error("loader command 0x%X unknown", cmd);
    switch (cmd) {
      case CMD_PART_HEADER: {
        const uint8_t state = p[0];
        const uint8_t id = p[1];
        // The 137-byte entry starts with the part id at p[1], so the size sits at p + 138.
        const uint32_t size = le32(p + 1 + ENTRY_PASSED);
        if (state == 0) {
          if (part_open_) error("part %u started inside part %u", id, part_id_);
          part_open_ = true;
          part_id_ = id;
          part_size_ = size;
          part_.clear();
          printf("loader PART_HEADER state=0 id=%u size=%u\n", id, size);
        } else if (state == 1) {
          if (!part_open_ || id != part_id_) error("part %u ready without its start", id);
          // A part for update's own flash comes without data: the loader only shows its progress.
          if (!part_.empty() && part_.size() != part_size_) {
            error("part %u ready with %zu of %u bytes", id, part_.size(), part_size_);
          }
          printf("loader PART_HEADER state=1 id=%u size=%u data=%zu\n", id, size, part_.size());
          const std::string name = "loader_part_" + std::to_string(id) + ".bin";
          // The file is written even for an empty part.
          save_file(o_, name.c_str(), part_.data(), part_.size());
          part_open_ = false;
        } else {
          error("part header state %u", state);
        }
        return;
      }
      case CMD_PART_DATA: {
        if (!part_open_) return error("part data outside a part");
        if (part_.size() >= part_size_) return error("part data past the part's %u bytes", part_size_);
        // As on the kerdos side, bytes past the part's size in the last data signal are dropped.
        const size_t take = std::min<size_t>(256, part_size_ - part_.size());
        part_.insert(part_.end(), p, p + take);
        printf("loader PART_DATA id=%u total=%zu\n", part_id_, part_.size());
        return;
      }
      case CMD_DISPLAY:
        printf("loader DISPLAY kind=%u value=0x%X\n", p[0], le32(p + 1));
        return;
      case CMD_REBOOT:
        printf("loader REBOOT\n");
        return;
    }
  }

  // Returns void, so "return error(...)" reports the fault and ends the calling handler in one
  // statement.
  void error(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    printf("error ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
  }

  const Options &o_;
  mailbox_sim::Server srv_;
  bool loader_;
  bool announced_ = false;
  Bytes entry_, image_;
  uint32_t length_ = 0;
  unsigned blocks_ = 0;
  long signals_ = 0;
  bool part_open_ = false;
  uint8_t part_id_ = 0;
  uint32_t part_size_ = 0;
  Bytes part_;
};

const char *const USAGE =
    "usage: loadersim [--root DIR] [--save DIR] [--loader] [--segments N] [--late MS] [--ack-late MS]\n"
    "                 [--no-start] [--silent-after N] [--stall-after-blocks N --stall MS]\n"
    "                 [--noise]\n"
    "                 [--serial N] [--loader-version MAJOR.MINOR] [--version-length N]\n"
    "  The peer processor for update on the sandbox's mailbox ($APPCORE_ROOT/dev/spi_fpga0): first the\n"
    "  kerdos side that takes the loader, then the loader that takes the parts. One line per event;\n"
    "  faults found in what update sent start with \"error\". It serves until it is stopped.\n"
    "  --root DIR            the sandbox root (default $APPCORE_ROOT)\n"
    "  --save DIR            keep what it takes in DIR: the loader image, each part of the loader\n"
    "  --loader              start as the loader, as if the kerdos side had started it\n"
    "  --segments N          split the loader's announcement into N segments\n"
    "  --late MS             the loader announces itself MS ms late\n"
    "  --ack-late MS         each acknowledgement comes MS ms late\n"
    "  --no-start            the loader never starts\n"
    "  --silent-after N      no acknowledgement after the N-th signal\n"
    "  --stall-after-blocks N --stall MS   take no message for MS ms after N blocks\n"
    "  --noise               bytes that are no message before the announcement\n"
    "  --serial N --loader-version MAJOR.MINOR --version-length N   what the announcement says\n"
    "Examples:\n"
    "  loadersim --root \"$APPCORE_ROOT\"\n"
    "  loadersim --segments 3 --late 500\n";

// --help prints to stdout and exits 0; usage faults print to stderr and exit 2.
[[noreturn]] void usage(FILE *to = stderr, int status = 2) {
  fputs(USAGE, to);
  exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  // Line buffering puts each event line out at once even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (const char *r = getenv("APPCORE_ROOT")) o.root = r;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given last without its value ends the program through usage.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-h" || a == "--help") usage(stdout, 0);
    else if (a == "--root") o.root = next();
    else if (a == "--save") o.save = next();
    else if (a == "--loader") o.loader = true;
    else if (a == "--no-start") o.no_start = true;
    else if (a == "--noise") o.noise = true;
    else if (a == "--segments") o.segments = atoi(next());
    else if (a == "--late") o.late_ms = atoi(next());
    else if (a == "--ack-late") o.ack_late_ms = atoi(next());
    else if (a == "--silent-after") o.silent_after = atol(next());
    else if (a == "--stall-after-blocks") o.stall_after_blocks = atol(next());
    else if (a == "--stall") o.stall_ms = atoi(next());
    else if (a == "--serial") o.serial = unsigned(strtoul(next(), nullptr, 0));
    else if (a == "--loader-version") {
      // Both parts are required: "3" alone is a usage error.
      if (sscanf(next(), "%u.%u", &o.major, &o.minor) != 2) usage();
    } else if (a == "--version-length") o.version_length = unsigned(atoi(next()));
    else usage();
  }
  // A negative --version-length converts to a large unsigned value and is rejected here too: -5
  // becomes 4294967291.
  if (o.version_length == 0 || o.version_length > 2000) usage();
  Peer p(o);
  return p.run();
}
