#include "kerdosem/source/messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common_lib/error_report.h"
#include "common_lib/root_path.h"

int32_t OwnProcessId = IPC_NONE;

namespace {

const char *const SRC = "kerdosem/source/messages";
constexpr int SND_LINE = 583;
constexpr uint8_t DEADLOCK_ORIGIN = 157;
constexpr unsigned FIFO_PATH_SIZE = 256;
// How long a reader waits for the rest of a message whose first bytes arrived. A sender writes a
// message in one piece, so only a broken writer makes this wait matter.
constexpr int PARTIAL_WAIT_MS = 100;

struct QUEUE_ENTRY_TYPE {
  uint8_t boOpen;
  int32_t fd;
  int32_t owner_tid;
  char path[FIFO_PATH_SIZE];
};

QUEUE_ENTRY_TYPE a1tQueues[NOF_IPC_IDS];

int32_t own_tid() { return static_cast<int32_t>(gettid()); }

const char *build_path(uint8_t id) {
  fifo_path_of(id, a1tQueues[id].path, sizeof a1tQueues[id].path);
  return a1tQueues[id].path;
}

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Reads exactly n bytes from the non-blocking queue. Returns n, the smaller count read when the
// writer left the message incomplete, or -1 on a read error (errno set).
ssize_t read_exact(int fd, uint8_t *buf, std::size_t n) {
  std::size_t done = 0;
  int waited = 0;
  while (done < n) {
    const ssize_t r = read(fd, buf + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return -1;
    if (r == 0 || done == 0 || waited >= PARTIAL_WAIT_MS) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);
    waited += 10;
  }
  return static_cast<ssize_t>(done);
}

void owner_check(uint8_t own, const char *fn) {
  if (a1tQueues[own].owner_tid != own_tid()) {
    error_report(5, 0,
                 "%s %s(): Should only be called from the thread which created the fifo! (fifo:%s, owner "
                 "tid:%d, caller tid:%d)",
                 SRC, fn, a1tQueues[own].path, a1tQueues[own].owner_tid, own_tid());
  }
}

// A header as a sender writes it: a type of the catalogue, a length that fits the buffer, sender
// and receiver bytes that name rows (or none).
bool plausible_header(const uint8_t *h) {
  const uint16_t type = get_be16(h);
  const uint16_t length = get_be16(h + 2);
  const auto *ctrl = reinterpret_cast<const LX_MSG_CTRL_TYPE *>(h + 4);
  return type < MSG_CHECK_LAST_ID && length >= LX_MSG_MIN_LENGTH && length <= LX_MSG_MAX_LENGTH &&
         ctrl->eSender <= IPC_NONE && ctrl->eReceiver <= IPC_NONE;
}

// True when the bytes from `at` to n are a row of whole messages with plausible headers. A view
// that was cut (the queue held more than was looked at) may end inside the last of them.
bool whole_messages_from(const uint8_t *view, std::size_t at, std::size_t n, bool cut) {
  while (at < n) {
    if (n - at < LX_MSG_HEADER_SIZE) return cut;
    if (!plausible_header(view + at)) return false;
    at += 4u + get_be16(view + at + 2);
  }
  return at == n || cut;
}

// The receive queue's content as it is now, copied without taking it (tee), at most cap bytes.
std::size_t look_ahead(int fd, uint8_t *buf, std::size_t cap) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  const ssize_t t = tee(fd, p[1], cap, SPLICE_F_NONBLOCK);
  std::size_t n = 0;
  while (t > 0 && n < static_cast<std::size_t>(t)) {
    const ssize_t r = read(p[0], buf + n, static_cast<std::size_t>(t) - n);
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  close(p[0]);
  close(p[1]);
  return n;
}

// After a header whose length cannot be (a broken writer), what follows is not taken as that
// message's body: the queue holds the whole messages of other senders behind it, each written in
// one piece. The reader looks at the queue's content without taking it and skips to the first
// offset from which the rest reads as whole messages; the start of that header (when it began
// inside the four bytes already read) is put at the front of `b`, and `*have` tells how much of it
// is there. Returns the number of bytes skipped, the broken header included, or -1 when all of it
// belonged to the broken message.
long resync_to_header(int fd, uint8_t *b, std::size_t *have) {
  constexpr std::size_t CAP = 65536;  // a pipe's capacity
  auto *view = static_cast<uint8_t *>(malloc(4 + CAP));
  if (view == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "rcv_msg");
  memcpy(view, b, 4);
  const std::size_t queued = look_ahead(fd, view + 4, CAP);
  const std::size_t n = 4 + queued;
  std::size_t at = 1;
  while (at < n && !whole_messages_from(view, at, n, queued == CAP)) ++at;
  if (at < 4) memmove(b, view + at, 4 - at);
  free(view);
  *have = at < 4 ? 4 - at : 0;
  uint8_t scrap[512];
  for (std::size_t left = at > 4 ? at - 4 : 0; left > 0;) {
    const ssize_t r = read_exact(fd, scrap, left < sizeof scrap ? left : sizeof scrap);
    if (r <= 0) break;
    left -= static_cast<std::size_t>(r);
  }
  return at < n ? static_cast<long>(at) : -1;
}

// Reads one message from the own queue. A message that arrives incomplete is dropped; after a
// header with a length outside 11..2103 the reader skips to the next whole message, so every whole
// message behind the broken one is kept. The result is NULL when nothing whole was there.
LX_MSG_TYPE *read_one(uint8_t own) {
  const int fd = a1tQueues[own].fd;
  const char *path = a1tQueues[own].path;
  auto *m = static_cast<LX_MSG_TYPE *>(malloc(sizeof(LX_MSG_TYPE)));
  if (m == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "rcv_msg");
  uint8_t *b = msg_bytes(m);

  ssize_t r = read_exact(fd, b, 4);
  if (r < 0) error_report(5, 3, "%s %s(): Cannot receive message header from fifo with name %s\n", SRC, "rcv_msg", path);
  if (r == 0) {  // readiness without data (another reader took it)
    free(m);
    return nullptr;
  }
  if (r < 4) {
    error_report(5, 0, "%s %s(): incomplete message header (%d bytes) on fifo %s dropped\n", SRC, "rcv_msg",
                 static_cast<int>(r), path);
    free(m);
    return nullptr;
  }
  const uint16_t bad_length = m->wLength.get();
  if (bad_length < LX_MSG_MIN_LENGTH || bad_length > LX_MSG_MAX_LENGTH) {
    if (bad_length > LX_MSG_MAX_LENGTH) error_report(5, 1, "Assertion failed (pid:%d %s: %d)\n", getpid(), SRC, __LINE__);
    const uint16_t bad_type = m->wMsgTyp.get();
    std::size_t have = 0;
    const long skipped = resync_to_header(fd, b, &have);
    if (skipped < 0) {
      error_report(5, 0, "%s %s(): message type %u with bad length %u on fifo %s dropped\n", SRC, "rcv_msg", bad_type,
                   bad_length, path);
      free(m);
      return nullptr;
    }
    error_report(5, 0,
                 "%s %s(): message type %u with bad length %u on fifo %s dropped, %ld bytes skipped to the next "
                 "message\n",
                 SRC, "rcv_msg", bad_type, bad_length, path, skipped);
    // The rest of the type and length (seen whole already, so it comes at once).
    if (read_exact(fd, b + have, 4 - have) != static_cast<ssize_t>(4 - have)) {
      free(m);
      return nullptr;
    }
  }
  const uint16_t length = m->wLength.get();
  r = read_exact(fd, b + 4, sizeof(LX_MSG_CTRL_TYPE));
  if (r < 0) error_report(5, 3, "%s %s(): Cannot receive message tCtrl from fifo with name %s\n", SRC, "rcv_msg", path);
  ssize_t body = 0;
  const std::size_t body_len = length - LX_MSG_MIN_LENGTH;
  const bool ctrl_whole = r == static_cast<ssize_t>(sizeof(LX_MSG_CTRL_TYPE));
  if (ctrl_whole && body_len > 0) {
    body = read_exact(fd, b + LX_MSG_HEADER_SIZE, body_len);
    if (body < 0) error_report(5, 3, "%s %s(): Cannot receive message body from fifo with name %s\n", SRC, "rcv_msg", path);
  }
  if (!ctrl_whole || static_cast<std::size_t>(body) != body_len) {
    error_report(5, 0, "%s %s(): incomplete message type %u (length %u) on fifo %s dropped\n", SRC, "rcv_msg",
                 m->wMsgTyp.get(), length, path);
    free(m);
    return nullptr;
  }
  return m;
}

void report_own_queue_deadlock(uint8_t dest) {
  error_report(5, 0, "%s #%d %s(deadlock): Trying to send to own receive queue, but fifo is full (tid:%d)", SRC,
               SND_LINE, "__snd_msg", own_tid());
  // trace_ctrl reporting its own full queue would send the report into that same queue again.
  if (OwnProcessId == IPC_TRACE_CTRL || dest == IPC_TRACE_CTRL) return;
  error_report(5, 0, "%s #%d %s(deadlock): Send MSG_MC_SYSTEM_ERROR (origin:%d, restart:%d)", SRC, SND_LINE,
               "__snd_msg", DEADLOCK_ORIGIN, 1);
  usleep(250000);
  LX_MSG_TYPE *e = create_msg(MSG_MC_SYSTEM_ERROR, 102);
  if (e == nullptr) return;
  e->tCtrl.bMsgTypeId = 4;
  e->abBody[0] = DEADLOCK_ORIGIN;
  e->abBody[1] = 1;
  if (__snd_msg(IPC_TRACE_CTRL, &e, 1) < 0) release_msg(&e);
}

}  // namespace

int fifo_path_of(uint8_t id, char *out, unsigned size) {
  char dev[96];
  snprintf(dev, sizeof dev, "/home/fifo.%s", get_proc_name(id));
  return root_path(out, size, dev);
}

LX_MSG_TYPE *create_msg(uint16_t type, uint16_t body_length) {
  if (body_length > LX_MSG_MAX_BODY) {
    error_report(5, 0, "%s %s(): body length %u of message type %u exceeds %u, refused\n", SRC, "create_msg",
                 body_length, type, LX_MSG_MAX_BODY);
    return nullptr;
  }
  auto *m = static_cast<LX_MSG_TYPE *>(malloc(sizeof(LX_MSG_TYPE)));
  if (m == nullptr) error_report(5, 3, "%s %s(): c alloc delivers NULL", SRC, "create_msg");
  memset(m, 0, LX_MSG_HEADER_SIZE + body_length);
  m->wMsgTyp = type;
  m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body_length);
  m->tCtrl.bInstId = 255;
  m->tCtrl.ePhysicLineId = PL_TYPE_NONE;
  m->tCtrl.eSender = IPC_NONE;
  m->tCtrl.eReceiver = IPC_NONE;
  return m;
}

void release_msg(LX_MSG_TYPE **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  free(*msg);
  *msg = nullptr;
}

int32_t __snd_msg(uint8_t dest, LX_MSG_TYPE **msg, uint8_t release) {
  const char *from = get_proc_name(static_cast<uint32_t>(OwnProcessId));
  if (msg == nullptr || *msg == nullptr || dest > MAX_IPC_ID) {
    error_report(5, 3, "%s #%d %s(null): %s->%s\n", SRC, SND_LINE, "__snd_msg", from, get_proc_name(dest));
  }
  LX_MSG_TYPE *m = *msg;
  const char *to = get_proc_name(dest);
  const uint16_t length = m->wLength.get();
  const int total = length + 4;
  if (total > LX_MSG_PIPE_BUF) {
    error_report(5, 3, "%s #%d %s(msg to long): %s->%s, (PIPE_BUF:%d, message: %d)\n", SRC, SND_LINE, "__snd_msg", from,
                 to, LX_MSG_PIPE_BUF, total);
  }
  // A receiver holds 2107 bytes: a longer message would overrun it, a shorter one has no header.
  if (length > LX_MSG_MAX_LENGTH || length < LX_MSG_MIN_LENGTH) {
    error_report(5, 0, "%s #%d %s(drop): %s->%s, bad length %u\n", SRC, SND_LINE, "__snd_msg", from, to, length);
    return -1;
  }
  if (m->tCtrl.eReceiver == IPC_NONE) m->tCtrl.eReceiver = dest;

  QUEUE_ENTRY_TYPE &q = a1tQueues[dest];
  if (!q.boOpen) {
    const int fd = open(build_path(dest), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error_report(5, 1, "%s #%d %s(drop): %s->%s, fifo open failed\n", SRC, SND_LINE, "__snd_msg", from, to);
      return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
      error_report(5, 3, "%s #%d %s(drop): %s->%s, send fifo fnctl() error\n", SRC, SND_LINE, "__snd_msg", from, to);
    }
    q.fd = fd;
    q.boOpen = 1;
  }

  for (;;) {
    const ssize_t w = write(q.fd, m, static_cast<std::size_t>(total));
    if (w == total) {
      if (release) release_msg(msg);
      return total;
    }
    if (w >= 0) {
      error_report(5, 1, "%s #%d %s(fragmented): %s->%s %d\n", SRC, SND_LINE, "__snd_msg", from, to, static_cast<int>(w));
      return -1;
    }
    if (errno == EAGAIN) {
      error_report(5, 0, "%s #%d %s(retry): %s->%s EAGAIN", SRC, SND_LINE, "__snd_msg", from, to);
      if (q.owner_tid != 0 && q.owner_tid == own_tid()) {
        report_own_queue_deadlock(dest);
        return -1;
      }
      sleep(1);
      continue;
    }
    if (errno == EINTR) {
      error_report(5, 1, "%s #%d %s(retry): %s->%s EINTR\n", SRC, SND_LINE, "__snd_msg", from, to);
      continue;
    }
    error_report(5, 1, "%s #%d %s(drop): %s->%s write failed errno=%d\n", SRC, SND_LINE, "__snd_msg", from, to, errno);
    return -1;
  }
}

LX_MSG_TYPE *rcv_msg(uint8_t own, uint32_t must_be_zero) {
  if (must_be_zero != 0) error_report(5, 1, "Assertion failed (pid:%d %s: %d)\n", getpid(), SRC, __LINE__);
  if (own > MAX_IPC_ID || !a1tQueues[own].boOpen) {
    error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg",
                 own <= MAX_IPC_ID ? a1tQueues[own].path : "", EBADF);
  }
  owner_check(own, "rcv_msg");
  for (;;) {
    pollfd p{a1tQueues[own].fd, POLLIN, 0};
    const int n = poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg", a1tQueues[own].path, errno);
    }
    if ((p.revents & POLLNVAL) != 0) {
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg", a1tQueues[own].path, EBADF);
    }
    if ((p.revents & POLLIN) == 0) continue;
    LX_MSG_TYPE *m = read_one(own);
    if (m != nullptr) return m;
  }
}

int32_t rcv_msg_extended(uint8_t own, LX_MSG_TYPE **out, const int32_t *fds, int32_t timeout_ms) {
  if (out != nullptr) *out = nullptr;
  if (own > MAX_IPC_ID || !a1tQueues[own].boOpen) {
    error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended",
                 own <= MAX_IPC_ID ? a1tQueues[own].path : "", EBADF);
  }
  owner_check(own, "rcv_msg_extended");
  int nfds = 0;
  if (fds != nullptr) {
    while (fds[nfds] != -1) ++nfds;
  }
  pollfd stack_p[16];
  pollfd *p = nfds + 1 <= 16 ? stack_p : static_cast<pollfd *>(calloc(static_cast<std::size_t>(nfds) + 1, sizeof(pollfd)));
  if (p == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "rcv_msg_extended");
  const uint64_t start = monotonic_ms();
  int32_t result = -1;
  for (;;) {
    p[0] = {a1tQueues[own].fd, POLLIN, 0};
    for (int i = 0; i < nfds; ++i) p[i + 1] = {fds[i], POLLIN, 0};
    int wait = -1;
    if (timeout_ms >= 0) {
      const uint64_t passed = monotonic_ms() - start;
      wait = passed >= static_cast<uint64_t>(timeout_ms) ? 0 : static_cast<int>(timeout_ms - static_cast<int32_t>(passed));
    }
    const int n = poll(p, static_cast<nfds_t>(nfds) + 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended", a1tQueues[own].path,
                   errno);
    }
    if (n == 0) {
      result = -1;
      break;
    }
    if ((p[0].revents & POLLNVAL) != 0) {
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended", a1tQueues[own].path,
                   EBADF);
    }
    if ((p[0].revents & POLLIN) != 0) {
      LX_MSG_TYPE *m = read_one(own);
      if (m == nullptr) continue;  // dropped: wait again for what is left of the time
      if (out != nullptr) {
        *out = m;
      } else {
        free(m);
      }
      result = nfds;
      break;
    }
    result = -458;
    for (int i = 0; i < nfds; ++i) {
      if (p[i + 1].revents != 0) {
        result = i;
        break;
      }
    }
    break;
  }
  if (p != stack_p) free(p);
  return result;
}

void create_rcv_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID) error_report(5, 3, "%s %s(): create_rcv_msg_queue(%d - to great)\n", SRC, "create_rcv_msg_queue", id);
  const char *path = build_path(id);
  unlink(path);
  // Only the application's own user may write into a queue: a message can stop the application.
  if (mkfifo(path, 0600) != 0) error_report(5, 3, "%s %s(): Cannot create fifo with name %s\n", SRC, "create_rcv_msg_queue", path);
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) error_report(5, 3, "%s %s(): Cannot open fifo with name %s\n", SRC, "create_rcv_msg_queue", path);
  a1tQueues[id].fd = fd;
  a1tQueues[id].boOpen = 1;
  a1tQueues[id].owner_tid = own_tid();
}

void remove_rcv_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return;
  a1tQueues[id].owner_tid = 0;
  a1tQueues[id].boOpen = 0;
  if (unlink(a1tQueues[id].path) != 0 && errno != ENOENT) {
    error_report(5, 3, "%s %s(): Cannot remove fifo with name %s\n", SRC, "remove_rcv_msg_queue", a1tQueues[id].path);
  }
  close(a1tQueues[id].fd);
  a1tQueues[id].fd = -1;
}

void close_snd_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return;
  close(a1tQueues[id].fd);
  a1tQueues[id].fd = -1;
  a1tQueues[id].boOpen = 0;
}

void init_messages() {
  set_debug_info_sender(send_msg_debug_info);
  for (auto &q : a1tQueues) {
    q.boOpen = 0;
    q.fd = -1;
    q.owner_tid = 0;
  }
}

void deinit_messages() {
  for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) close_snd_msg_queue(i);
}

int32_t get_proc_fifo_fd(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return -1;
  return a1tQueues[id].fd;
}

void reset_rcv_msg_queue_owner(uint8_t id) {
  if (id <= MAX_IPC_ID) a1tQueues[id].owner_tid = own_tid();
}
