// sdrvinject: the status driver "/dev/sdrv1" on a host.
//
// The device file is a FIFO at $APPCORE_ROOT/dev/sdrv1 (the event process opens it read-write and
// non-blocking, as it opens the driver). Like the driver, which hands its current status block to
// one read, the stand-in offers one block at a time: it writes a whole block (at most PIPE_BUF bytes,
// so it arrives in one piece) and waits until the reader has taken it before the next one.
// The usage text below is what --help prints.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const USAGE =
    "usage: sdrvinject [--dev PATH] create              make the FIFO (mode 0600) when it is missing\n"
    "       sdrvinject [--dev PATH] BLOCK [';' BLOCK ...]  write status blocks; a BLOCK is a list of words\n"
    "         (the ';' between two blocks is a word of its own, quoted for the shell):\n"
    "         REC:new[,value=V][,OFF=HEX...]   record REC (0..9): byte 0 = 1, byte 1 = V, bytes at OFF\n"
    "         bytes=N                          cut the block to N bytes (a short read)\n"
    "  The status driver /dev/sdrv1 of the sandbox root (PATH: default $APPCORE_ROOT/dev/sdrv1). Records\n"
    "  not named are zero (not new). Exit status 0 when every block was taken within 5 s (the event\n"
    "  process of a running appcore takes them: in the twin's second terminal, for one).\n"
    "Examples:\n"
    "  sdrvinject create\n"
    "  sdrvinject 3:new,value=1 ';' 3:new,value=0,5=0A0B\n";

constexpr size_t RECORD = 98;
constexpr size_t RECORDS = 10;
constexpr int TAKE_TIMEOUT_MS = 5000;

bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    const std::string byte = s.substr(i, 2);
    const long v = strtol(byte.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// "8:new,value=1,9=02,10=01" into the block.
bool parse_record(const std::string &word, std::vector<uint8_t> *block) {
  const auto colon = word.find(':');
  if (colon == std::string::npos) return false;
  const long rec = strtol(word.substr(0, colon).c_str(), nullptr, 10);
  if (rec < 0 || rec >= static_cast<long>(RECORDS)) return false;
  uint8_t *r = block->data() + rec * RECORD;
  std::string rest = word.substr(colon + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (item == "new") {
      r[0] |= 0x01;
    } else if (eq != std::string::npos && item.substr(0, eq) == "value") {
      r[1] = static_cast<uint8_t>(strtol(item.substr(eq + 1).c_str(), nullptr, 0));
    } else if (eq != std::string::npos) {
      const long off = strtol(item.substr(0, eq).c_str(), nullptr, 10);
      std::vector<uint8_t> bytes;
      if (!parse_hex(item.substr(eq + 1), &bytes) || off < 0 || off + bytes.size() > RECORD) return false;
      memcpy(r + off, bytes.data(), bytes.size());
    } else {
      return false;
    }
  }
  return true;
}

// Waits until the FIFO is empty again: the reader has taken the block.
bool wait_taken(int fd) {
  for (int waited = 0; waited < TAKE_TIMEOUT_MS; waited += 5) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) return false;
    if (pending == 0) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dev;
  int i = 1;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc > 2 && strcmp(argv[1], "--dev") == 0) {
    dev = argv[2];
    i = 3;
  } else {
    const char *root = getenv("APPCORE_ROOT");
    if (root == nullptr || root[0] == '\0') {
      fprintf(stderr, "sdrvinject: APPCORE_ROOT or --dev is needed\n");
      return 2;
    }
    dev = std::string(root) + "/dev/sdrv1";
  }
  if (i >= argc) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (strcmp(argv[i], "create") == 0) {
    if (mkfifo(dev.c_str(), 0600) != 0 && errno != EEXIST) {
      perror(dev.c_str());
      return 1;
    }
    return 0;
  }
  std::vector<std::vector<uint8_t>> blocks(1, std::vector<uint8_t>(RECORD * RECORDS, 0));
  std::vector<size_t> sizes(1, RECORD * RECORDS);
  for (; i < argc; ++i) {
    const std::string w = argv[i];
    if (w == ";") {
      blocks.emplace_back(RECORD * RECORDS, 0);
      sizes.push_back(RECORD * RECORDS);
    } else if (w.rfind("bytes=", 0) == 0) {
      const long n = strtol(w.c_str() + 6, nullptr, 10);
      if (n <= 0 || n > static_cast<long>(RECORD * RECORDS)) {
        fprintf(stderr, "sdrvinject: bad %s\n", w.c_str());
        return 2;
      }
      sizes.back() = static_cast<size_t>(n);
    } else if (!parse_record(w, &blocks.back())) {
      fprintf(stderr, "sdrvinject: bad record %s\n", w.c_str());
      return 2;
    }
  }
  const int fd = open(dev.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO) {
    fprintf(stderr, "sdrvinject: nothing reads %s: the event process of a running appcore opens it\n", dev.c_str());
    return 1;
  }
  if (fd < 0) {
    perror(dev.c_str());
    return 1;
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (write(fd, blocks[b].data(), sizes[b]) != static_cast<ssize_t>(sizes[b]) || !wait_taken(fd)) {
      fprintf(stderr, "sdrvinject: block %zu was not taken\n", b);
      close(fd);
      return 1;
    }
  }
  close(fd);
  return 0;
}
