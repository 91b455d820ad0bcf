#include "kerdosem/source/messages.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/error_report.h"
#include "base/root_path.h"
#include "base/step_trace.h"
#include "kerdosem/source/msg_ids.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MSG_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MSG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MSG_POISON(p, n) ((void)(p), (void)(n))
#define MSG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

int32_t OwnProcessId = IPC_NONE;

namespace {

const char *const SRC = "kerdosem/source/messages";
constexpr int SND_LINE = 583;
constexpr uint8_t DEADLOCK_ORIGIN = 157;
constexpr unsigned FIFO_PATH_SIZE = 256;
// How long a reader waits for the rest of a message whose first bytes arrived. A sender writes a
// message in one piece, so only a broken writer makes this wait matter.
constexpr int PARTIAL_WAIT_MS = 100;

// What a receiver has read from its queue and not yet handed out: whole messages, and at most the
// start of one more. One read takes everything the queue holds, so a burst of messages costs one
// system call. There is room for a full pipe (64 KiB) beside a message, so that the reader can look
// at all that is queued when it has to find the next message behind a broken one; and the buffer
// stays below malloc's mapping threshold, so that a forked module frees its inherited copy without
// a system call.
constexpr std::size_t RX_CAPACITY = 65536 + 2 * LX_MSG_SIZE;

struct RX_BUFFER_TYPE {
  uint8_t *pbData;
  std::size_t start;  // the first byte not handed out
  std::size_t end;    // behind the last byte read
};

struct QUEUE_ENTRY_TYPE {
  uint8_t boOpen;
  int32_t fd;
  int32_t owner_tid;
  // Own receive queue only: a second, blocking descriptor, so that a reader that waits for nothing
  // but its queue waits in the read itself; and what has been read ahead.
  int32_t wait_fd;
  RX_BUFFER_TYPE *ptRx;
};

// The table is small and its paths apart: a forked module process that resets the table it
// inherited writes to one or two pages of it, not to a copy of every path (each written page of a
// fork costs a page copy).
QUEUE_ENTRY_TYPE a1tQueues[NOF_IPC_IDS];
char a1cQueuePath[NOF_IPC_IDS][FIFO_PATH_SIZE];

const char *path_of(const QUEUE_ENTRY_TYPE &q) { return a1cQueuePath[&q - a1tQueues]; }

// The calling thread's id, asked of the kernel once per thread (and once more in a forked child).
thread_local int32_t t_tid = 0;

int32_t own_tid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(gettid());
  return t_tid;
}

const bool g_tid_after_fork = [] {
  pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
  return true;
}();

// Message buffers released by this thread, kept for its next ones: every buffer has the same size,
// and a process holds only a few at a time. One list per thread, so that a worker thread that sends
// needs no lock. A buffer in the list is poisoned for the address sanitizer: a use after
// release_msg is still found.
constexpr int FREE_LIST_SIZE = 8;

struct FREE_LIST_TYPE {
  LX_MSG_TYPE *a1ptMsg[FREE_LIST_SIZE];
  int n;
  ~FREE_LIST_TYPE() {
    while (n > 0) {
      LX_MSG_TYPE *m = a1ptMsg[--n];
      MSG_UNPOISON(m, sizeof *m);
      free(m);
    }
  }
};

thread_local FREE_LIST_TYPE t_free;

LX_MSG_TYPE *alloc_msg_buffer() {
  if (t_free.n > 0) {
    LX_MSG_TYPE *m = t_free.a1ptMsg[--t_free.n];
    MSG_UNPOISON(m, sizeof *m);
    return m;
  }
  return static_cast<LX_MSG_TYPE *>(malloc(sizeof(LX_MSG_TYPE)));
}

void free_msg_buffer(LX_MSG_TYPE *m) {
  // Only a buffer of the full size is kept for reuse: one allocated shorter by its owner (a test
  // that wants reads past the message found) is freed.
  if (t_free.n < FREE_LIST_SIZE && malloc_usable_size(m) >= sizeof *m) {
    MSG_POISON(m, sizeof *m);
    t_free.a1ptMsg[t_free.n++] = m;
    return;
  }
  free(m);
}

const char *build_path(uint8_t id) {
  fifo_path_of(id, a1cQueuePath[id], sizeof a1cQueuePath[id]);
  return a1cQueuePath[id];
}

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Forgets what was read ahead and closes the waiting descriptor, which exists with the buffer (the
// queue itself is closed by the caller).
void drop_rx(QUEUE_ENTRY_TYPE &q) {
  if (q.ptRx == nullptr) return;
  free(q.ptRx->pbData);
  free(q.ptRx);
  q.ptRx = nullptr;
  if (q.wait_fd >= 0) close(q.wait_fd);
  q.wait_fd = -1;
}

// The own receive queue of a process, open and with its buffer.
bool receive_queue(uint8_t own) { return own <= MAX_IPC_ID && a1tQueues[own].boOpen && a1tQueues[own].ptRx != nullptr; }

std::size_t rx_held(const RX_BUFFER_TYPE &rx) { return rx.end - rx.start; }

// Moves what is held to the front when fewer than `room` bytes are free behind it.
void rx_make_room(RX_BUFFER_TYPE &rx, std::size_t room) {
  if (rx.start == rx.end) {
    rx.start = rx.end = 0;
    return;
  }
  if (RX_CAPACITY - rx.end >= room) return;
  memmove(rx.pbData, rx.pbData + rx.start, rx_held(rx));
  rx.end -= rx.start;
  rx.start = 0;
}

enum RX_READ { RX_GOT, RX_EMPTY, RX_ENDED, RX_ERROR };

// One read of what the queue holds into the room behind the held bytes, without waiting.
RX_READ rx_read(int fd, RX_BUFFER_TYPE &rx) {
  for (;;) {
    const ssize_t r = read(fd, rx.pbData + rx.end, RX_CAPACITY - rx.end);
    if (r > 0) {
      rx.end += static_cast<std::size_t>(r);
      return RX_GOT;
    }
    if (r == 0) return RX_ENDED;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? RX_EMPTY : RX_ERROR;
  }
}

// Makes `need` bytes from the first held one available. A message that has begun but is not whole
// yet is waited for at most PARTIAL_WAIT_MS. Returns `need`, the number of bytes held when fewer
// came (0: the queue had nothing), or -1 on a read error (errno set).
ssize_t rx_need(int fd, RX_BUFFER_TYPE &rx, std::size_t need) {
  rx_make_room(rx, need);
  int waited = 0;
  while (rx_held(rx) < need) {
    const RX_READ f = rx_read(fd, rx);
    if (f == RX_GOT) continue;
    if (f == RX_ERROR) return -1;
    if (f == RX_ENDED || rx_held(rx) == 0 || waited >= PARTIAL_WAIT_MS) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);
    waited += 10;
  }
  return static_cast<ssize_t>(rx_held(rx) < need ? rx_held(rx) : need);
}

void owner_check(uint8_t own, const char *fn) {
  if (a1tQueues[own].owner_tid != own_tid()) {
    error_report(5, 0,
                 "%s %s(): Should only be called from the thread which created the fifo! (fifo:%s, owner "
                 "tid:%d, caller tid:%d)",
                 SRC, fn, path_of(a1tQueues[own]), a1tQueues[own].owner_tid, own_tid());
  }
}

// A header as a sender writes it: a type of the catalogue (0, the reserved "receive all" value, is
// never sent), a length that fits the buffer, sender and receiver bytes that name rows (or none).
bool plausible_header(const uint8_t *h) {
  // The high bytes first: they refuse nearly every offset of bytes that are no header.
  if (h[0] > (MSG_CHECK_LAST_ID >> 8) || h[2] > (LX_MSG_MAX_LENGTH >> 8)) return false;
  const uint16_t type = get_be16(h);
  const uint16_t length = get_be16(h + 2);
  const auto *ctrl = reinterpret_cast<const LX_MSG_CTRL_TYPE *>(h + 4);
  return type != MSG_RCV_ALL_MSG && type < MSG_CHECK_LAST_ID && length >= LX_MSG_MIN_LENGTH &&
         length <= LX_MSG_MAX_LENGTH && ctrl->eSender <= IPC_NONE && ctrl->eReceiver <= IPC_NONE;
}

// The span of a message that starts at `at` of the n bytes held: 4 + length when its header is
// plausible and the message is there whole (or may go on behind a view that was cut); else 0.
std::size_t message_span_at(const uint8_t *view, std::size_t at, std::size_t n, bool cut) {
  if (n - at < LX_MSG_HEADER_SIZE || !plausible_header(view + at)) return 0;
  const std::size_t span = 4u + get_be16(view + at + 2);
  return at + span <= n || cut ? span : 0;
}

// How far the choice between overlapping candidates looks ahead: a few of the longest messages,
// enough for the readings of the bytes to meet again on the same message boundaries.
constexpr std::size_t RESYNC_WINDOW = 4u * LX_MSG_SIZE;

// The first offset from `from` at which a message starts, or n when none does. Garbage can look
// like a header too: the two bytes before a message read as a type, the message's type as a length,
// its control block shifted by two. When a candidate's span holds another candidate, the one taken
// is the first that starts the most messages addressed to the queue's owner up to the window's end
// (a sender fills in the receiver; a header read across garbage or inside a message finds some
// other byte there), and among as many, the most messages. Where the readings tie, the earlier
// start is taken.
std::size_t first_message_from(const uint8_t *view, std::size_t from, std::size_t n, bool cut, uint8_t own) {
  std::size_t a = from;
  while (a < n && message_span_at(view, a, n, cut) == 0) ++a;
  if (a >= n) return n;
  const std::size_t end_a = a + message_span_at(view, a, n, cut);
  std::size_t last_end = end_a;  // where the last of the overlapping readings' first messages ends
  bool overlap = false;
  for (std::size_t b = a + 1; b < end_a && b < n; ++b) {
    const std::size_t span = message_span_at(view, b, n, cut);
    if (span == 0) continue;
    overlap = true;
    if (b + span > last_end) last_end = b + span;
  }
  if (!overlap) return a;

  // best[p - a]: from p on to the window's end e, the most messages addressed to `own` (high half)
  // and, among as many, the most messages (low half). A message that runs past e ends the count.
  // The window reaches as far again behind the readings' first messages as they reach, enough for
  // the readings to meet on the same boundaries, and never beyond RESYNC_WINDOW.
  const std::size_t reach = 2 * (last_end - a);
  const std::size_t window = reach < RESYNC_WINDOW ? reach : RESYNC_WINDOW;
  const std::size_t e = n - a > window ? a + window : n;
  uint32_t best[RESYNC_WINDOW + 1];
  uint32_t take[RESYNC_WINDOW];  // the same for a reading that takes the message at p; 0: none
  best[e - a] = 0;
  for (std::size_t p = e; p-- > a;) {
    const std::size_t span = message_span_at(view, p, n, cut);
    take[p - a] = 0;
    if (span != 0) {
      const uint32_t one = (view[p + 14] == own ? 1u << 16 : 0u) | 1u;
      take[p - a] = p + span >= e ? one : one + best[p + span - a];
    }
    best[p - a] = take[p - a] > best[p + 1 - a] ? take[p - a] : best[p + 1 - a];
  }
  for (std::size_t p = a; p < e; ++p) {
    if (take[p - a] != 0 && take[p - a] == best[p - a]) return p;
  }
  return a;
}

// After a header whose length cannot be (a broken writer), what follows is not taken as that
// message's body: the queue holds the whole messages of other senders behind it, each written in
// one piece. The reader takes all that is queued now and skips to the first offset at which a whole
// message with a plausible header starts; a later broken header costs only the bytes up to the
// message behind it. Returns the number of bytes skipped, the broken header included, or -1 when
// all of it belonged to the broken message (then nothing is held any more).
long resync_to_header(int fd, RX_BUFFER_TYPE &rx, uint8_t own) {
  rx_make_room(rx, RX_CAPACITY);
  RX_READ f = RX_GOT;
  while (rx.end < RX_CAPACITY && (f = rx_read(fd, rx)) == RX_GOT) {
  }
  // A full buffer need not be all of the queue: the last message looked at may go on behind it.
  const bool cut = rx.end == RX_CAPACITY && f == RX_GOT;
  const uint8_t *view = rx.pbData + rx.start;
  const std::size_t n = rx_held(rx);
  const std::size_t at = first_message_from(view, 1, n, cut, own);
  rx.start += at;
  return at < n ? static_cast<long>(at) : -1;
}

// Hands out the first held message, `total` bytes, in a buffer of its own.
LX_MSG_TYPE *hand_out(RX_BUFFER_TYPE &rx, std::size_t total) {
  auto *m = alloc_msg_buffer();
  if (m == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "rcv_msg");
  memcpy(m, rx.pbData + rx.start, total);
  rx.start += total;
  return m;
}

// Takes one message from the own queue: from what has been read ahead, reading more when that is
// not a whole message. A message that arrives incomplete is dropped; after a header with a length
// outside 11..2103 the reader skips to the next whole message, so every whole message behind the
// broken one is kept. The result is NULL when nothing whole was there.
LX_MSG_TYPE *take_one(uint8_t own) {
  QUEUE_ENTRY_TYPE &q = a1tQueues[own];
  RX_BUFFER_TYPE &rx = *q.ptRx;
  // Not even a header held: one read of what the queue holds, which is usually whole messages.
  // Whatever that read found (nothing, an error, the end) the path below meets again.
  if (rx_held(rx) < LX_MSG_HEADER_SIZE) {
    rx_make_room(rx, LX_MSG_SIZE);
    rx_read(q.fd, rx);
  }
  // The usual case: a whole message is held.
  if (rx_held(rx) >= LX_MSG_HEADER_SIZE) {
    const uint16_t length = get_be16(rx.pbData + rx.start + 2);
    if (length >= LX_MSG_MIN_LENGTH && length <= LX_MSG_MAX_LENGTH && rx_held(rx) >= 4u + length) {
      return hand_out(rx, 4u + length);
    }
  }
  const int fd = q.fd;
  const char *path = path_of(q);
  for (;;) {
    const ssize_t r = rx_need(fd, rx, 4);
    if (r < 0) error_report(5, 3, "%s %s(): Cannot receive message header from fifo with name %s\n", SRC, "rcv_msg", path);
    if (r == 0) return nullptr;  // readiness without data (another reader took it)
    if (r < 4) {
      error_report(5, 0, "%s %s(): incomplete message header (%d bytes) on fifo %s dropped\n", SRC, "rcv_msg",
                   static_cast<int>(r), path);
      rx.start = rx.end;
      return nullptr;
    }
    const uint8_t *h = rx.pbData + rx.start;
    const uint16_t length = get_be16(h + 2);
    if (length >= LX_MSG_MIN_LENGTH && length <= LX_MSG_MAX_LENGTH) break;
    if (length > LX_MSG_MAX_LENGTH) error_report(5, 1, "Assertion failed (pid:%d %s: %d)\n", getpid(), SRC, __LINE__);
    const uint16_t bad_type = get_be16(h);
    const long skipped = resync_to_header(fd, rx, own);
    if (skipped < 0) {
      error_report(5, 0, "%s %s(): message type %u with bad length %u on fifo %s dropped\n", SRC, "rcv_msg", bad_type,
                   length, path);
      return nullptr;
    }
    error_report(5, 0,
                 "%s %s(): message type %u with bad length %u on fifo %s dropped, %ld bytes skipped to the next "
                 "message\n",
                 SRC, "rcv_msg", bad_type, length, path, skipped);
  }
  const std::size_t total = 4u + get_be16(rx.pbData + rx.start + 2);
  const ssize_t r = rx_need(fd, rx, total);
  if (r < 0) {
    if (rx_held(rx) < LX_MSG_HEADER_SIZE) {
      error_report(5, 3, "%s %s(): Cannot receive message tCtrl from fifo with name %s\n", SRC, "rcv_msg", path);
    }
    error_report(5, 3, "%s %s(): Cannot receive message body from fifo with name %s\n", SRC, "rcv_msg", path);
  }
  const uint8_t *h = rx.pbData + rx.start;
  if (static_cast<std::size_t>(r) != total) {
    error_report(5, 0, "%s %s(): incomplete message type %u (length %u) on fifo %s dropped\n", SRC, "rcv_msg",
                 get_be16(h), get_be16(h + 2), path);
    rx.start = rx.end;
    return nullptr;
  }
  return hand_out(rx, total);
}

// Waits for the own queue alone, in a blocking read of what it holds. False when that wait cannot
// be used (no waiting descriptor, or the queue reports its end): then poll decides.
bool wait_in_read(QUEUE_ENTRY_TYPE &q) {
  if (q.wait_fd < 0) return false;
  RX_BUFFER_TYPE &rx = *q.ptRx;
  rx_make_room(rx, LX_MSG_SIZE);
  for (;;) {
    const ssize_t r = read(q.wait_fd, rx.pbData + rx.end, RX_CAPACITY - rx.end);
    if (r > 0) {
      rx.end += static_cast<std::size_t>(r);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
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

// A sending descriptor to the queue of `dest`: opened without waiting for a reader (there is none
// when the process has ended: the open fails), then blocking, so that a full queue holds the sender.
int open_snd_fd(uint8_t dest, int *fl_error) {
  const int fd = open(build_path(dest), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int fl = fcntl(fd, F_GETFL);
  *fl_error = fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0;
  return fd;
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
  auto *m = alloc_msg_buffer();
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
  free_msg_buffer(*msg);
  *msg = nullptr;
}

int32_t __snd_msg(uint8_t dest, LX_MSG_TYPE **msg, uint8_t release) {
  // The names are looked up for a log line only: a send that goes well needs neither.
  const auto from = [] { return get_proc_name(static_cast<uint32_t>(OwnProcessId)); };
  const auto to = [dest] { return get_proc_name(dest); };
  if (msg == nullptr || *msg == nullptr || dest > MAX_IPC_ID) {
    error_report(5, 3, "%s #%d %s(null): %s->%s\n", SRC, SND_LINE, "__snd_msg", from(), to());
  }
  LX_MSG_TYPE *m = *msg;
  const uint16_t length = m->wLength.get();
  const int total = length + 4;
  if (total > LX_MSG_PIPE_BUF) {
    error_report(5, 3, "%s #%d %s(msg to long): %s->%s, (PIPE_BUF:%d, message: %d)\n", SRC, SND_LINE, "__snd_msg", from(),
                 to(), LX_MSG_PIPE_BUF, total);
  }
  // A receiver holds 2107 bytes: a longer message would overrun it, a shorter one has no header.
  if (length > LX_MSG_MAX_LENGTH || length < LX_MSG_MIN_LENGTH) {
    error_report(5, 0, "%s #%d %s(drop): %s->%s, bad length %u\n", SRC, SND_LINE, "__snd_msg", from(), to(), length);
    return -1;
  }
  if (m->tCtrl.eReceiver == IPC_NONE) m->tCtrl.eReceiver = dest;

  QUEUE_ENTRY_TYPE &q = a1tQueues[dest];
  if (!q.boOpen) {
    int fl_error = 0;
    const int fd = open_snd_fd(dest, &fl_error);
    if (fd < 0) {
      error_report(5, 1, "%s #%d %s(drop): %s->%s, fifo open failed\n", SRC, SND_LINE, "__snd_msg", from(), to());
      return -1;
    }
    if (fl_error != 0) {
      error_report(5, 3, "%s #%d %s(drop): %s->%s, send fifo fnctl() error\n", SRC, SND_LINE, "__snd_msg", from(), to());
    }
    q.fd = fd;
    q.boOpen = 1;
  }

  for (;;) {
    const ssize_t w = write(q.fd, m, static_cast<std::size_t>(total));
    if (w == total) {
      if (step_trace_on()) {
        step_trace("MSG %s %s %s %u %u/%u", from(), to(), msg_name(m->wMsgTyp.get()),
                   static_cast<unsigned>(length > LX_MSG_MIN_LENGTH ? m->abBody[0] : 0),
                   static_cast<unsigned>(m->tCtrl.bMsgTypeId), static_cast<unsigned>(m->tCtrl.bInstId));
      }
      if (release) release_msg(msg);
      return total;
    }
    if (w >= 0) {
      error_report(5, 1, "%s #%d %s(fragmented): %s->%s %d\n", SRC, SND_LINE, "__snd_msg", from(), to(), static_cast<int>(w));
      return -1;
    }
    if (errno == EAGAIN) {
      error_report(5, 0, "%s #%d %s(retry): %s->%s EAGAIN", SRC, SND_LINE, "__snd_msg", from(), to());
      if (q.owner_tid != 0 && q.owner_tid == own_tid()) {
        report_own_queue_deadlock(dest);
        return -1;
      }
      sleep(1);
      continue;
    }
    if (errno == EINTR) {
      error_report(5, 1, "%s #%d %s(retry): %s->%s EINTR\n", SRC, SND_LINE, "__snd_msg", from(), to());
      continue;
    }
    error_report(5, 1, "%s #%d %s(drop): %s->%s write failed errno=%d\n", SRC, SND_LINE, "__snd_msg", from(), to(), errno);
    return -1;
  }
}

LX_MSG_TYPE *rcv_msg(uint8_t own, uint32_t must_be_zero) {
  if (must_be_zero != 0) error_report(5, 1, "Assertion failed (pid:%d %s: %d)\n", getpid(), SRC, __LINE__);
  if (!receive_queue(own)) {
    error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg",
                 own <= MAX_IPC_ID ? path_of(a1tQueues[own]) : "", EBADF);
  }
  owner_check(own, "rcv_msg");
  QUEUE_ENTRY_TYPE &q = a1tQueues[own];
  for (;;) {
    // What was read ahead first; the queue is read again only when nothing is held.
    if (rx_held(*q.ptRx) == 0 && !wait_in_read(q)) {
      pollfd p{q.fd, POLLIN, 0};
      const int n = poll(&p, 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg", path_of(q), errno);
      }
      if ((p.revents & POLLNVAL) != 0) {
        error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d", SRC, "rcv_msg", path_of(q), EBADF);
      }
      if ((p.revents & POLLIN) == 0) continue;
    }
    LX_MSG_TYPE *m = take_one(own);
    if (m != nullptr) return m;
  }
}

int32_t rcv_msg_extended(uint8_t own, LX_MSG_TYPE **out, const int32_t *fds, int32_t timeout_ms) {
  if (out != nullptr) *out = nullptr;
  if (!receive_queue(own)) {
    error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended",
                 own <= MAX_IPC_ID ? path_of(a1tQueues[own]) : "", EBADF);
  }
  owner_check(own, "rcv_msg_extended");
  int nfds = 0;
  if (fds != nullptr) {
    while (fds[nfds] != -1) ++nfds;
  }
  // A message read ahead is there already: the queue comes first, as when it is readable.
  if (rx_held(*a1tQueues[own].ptRx) > 0) {
    LX_MSG_TYPE *m = take_one(own);
    if (m != nullptr) {
      if (out != nullptr) {
        *out = m;
      } else {
        free_msg_buffer(m);
      }
      return nfds;
    }
  }
  pollfd stack_p[16];
  pollfd *p = nfds + 1 <= 16 ? stack_p : static_cast<pollfd *>(calloc(static_cast<std::size_t>(nfds) + 1, sizeof(pollfd)));
  if (p == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "rcv_msg_extended");
  const uint64_t start = timeout_ms > 0 ? monotonic_ms() : 0;
  int32_t result = -1;
  for (;;) {
    p[0] = {a1tQueues[own].fd, POLLIN, 0};
    for (int i = 0; i < nfds; ++i) p[i + 1] = {fds[i], POLLIN, 0};
    int wait = timeout_ms < 0 ? -1 : 0;
    if (timeout_ms > 0) {
      const uint64_t passed = monotonic_ms() - start;
      wait = passed >= static_cast<uint64_t>(timeout_ms) ? 0 : static_cast<int>(timeout_ms - static_cast<int32_t>(passed));
    }
    const int n = poll(p, static_cast<nfds_t>(nfds) + 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended", path_of(a1tQueues[own]),
                   errno);
    }
    if (n == 0) {
      result = -1;
      break;
    }
    if ((p[0].revents & POLLNVAL) != 0) {
      error_report(5, 3, "%s %s(): rvc from fifo %s select error: %d\n", SRC, "rcv_msg_extended", path_of(a1tQueues[own]),
                   EBADF);
    }
    if ((p[0].revents & POLLIN) != 0) {
      LX_MSG_TYPE *m = take_one(own);
      if (m == nullptr) continue;  // dropped: wait again for what is left of the time
      if (out != nullptr) {
        *out = m;
      } else {
        free_msg_buffer(m);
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

bool rcv_msg_held(uint8_t own) { return receive_queue(own) && rx_held(*a1tQueues[own].ptRx) > 0; }

void create_rcv_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID) error_report(5, 3, "%s %s(): create_rcv_msg_queue(%d - to great)\n", SRC, "create_rcv_msg_queue", id);
  const char *path = build_path(id);
  // Only the application's own user may write into a queue: a message can stop the application. A
  // queue left behind by an earlier run is replaced.
  if (mkfifo(path, 0600) != 0 && (errno != EEXIST || unlink(path) != 0 || mkfifo(path, 0600) != 0)) error_report(5, 3, "%s %s(): Cannot create fifo with name %s\n", SRC, "create_rcv_msg_queue", path);
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) error_report(5, 3, "%s %s(): Cannot open fifo with name %s\n", SRC, "create_rcv_msg_queue", path);
  QUEUE_ENTRY_TYPE &q = a1tQueues[id];
  drop_rx(q);
  q.ptRx = static_cast<RX_BUFFER_TYPE *>(calloc(1, sizeof(RX_BUFFER_TYPE)));
  if (q.ptRx != nullptr) q.ptRx->pbData = static_cast<uint8_t *>(malloc(RX_CAPACITY));
  if (q.ptRx == nullptr || q.ptRx->pbData == nullptr) {
    error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "create_rcv_msg_queue");
  }
  // The queue has a writer already (the descriptor above), so this open does not wait.
  q.wait_fd = open(path, O_RDONLY | O_CLOEXEC);
  q.fd = fd;
  q.boOpen = 1;
  q.owner_tid = own_tid();
}

namespace {
// Process 0's buffer for the queue it prepares next: handed from one child to the next, so that it
// is allocated (and its pages are left untouched) once for the whole start-up, not freed and
// allocated again for every child.
RX_BUFFER_TYPE *g_child_rx = nullptr;
}  // namespace

bool prepare_child_queue(uint8_t id) {
  if (id > MAX_IPC_ID || a1tQueues[id].boOpen != 0) return false;
  if (g_child_rx == nullptr) {
    g_child_rx = static_cast<RX_BUFFER_TYPE *>(calloc(1, sizeof(RX_BUFFER_TYPE)));
    if (g_child_rx == nullptr) return false;
    g_child_rx->pbData = static_cast<uint8_t *>(malloc(RX_CAPACITY));
    if (g_child_rx->pbData == nullptr) {
      free(g_child_rx);
      g_child_rx = nullptr;
      return false;
    }
  }
  // As create_rcv_msg_queue makes it, but quietly: what fails here the child tries again itself,
  // and fails with the texts of its own start.
  const char *path = build_path(id);
  if (mkfifo(path, 0600) != 0 && (errno != EEXIST || unlink(path) != 0 || mkfifo(path, 0600) != 0)) return false;
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  QUEUE_ENTRY_TYPE &q = a1tQueues[id];
  q.ptRx = g_child_rx;
  g_child_rx = nullptr;
  q.ptRx->start = q.ptRx->end = 0;
  q.wait_fd = open(path, O_RDONLY | O_CLOEXEC);
  q.fd = fd;
  q.boOpen = 1;
  q.owner_tid = 0;
  return true;
}

int32_t open_own_queue_for_children(uint8_t own) {
  int fl_error = 0;
  const int fd = own <= MAX_IPC_ID ? open_snd_fd(own, &fl_error) : -1;
  if (fd >= 0 && fl_error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void let_go_child_queue(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return;
  QUEUE_ENTRY_TYPE &q = a1tQueues[id];
  close(q.fd);
  q.fd = -1;
  q.boOpen = 0;
  q.owner_tid = 0;
  if (q.wait_fd >= 0) close(q.wait_fd);
  q.wait_fd = -1;
  // Kept for the next child (the child has its own copy); freed when none follows.
  if (g_child_rx != nullptr) {
    free(g_child_rx->pbData);
    free(g_child_rx);
  }
  g_child_rx = q.ptRx;
  q.ptRx = nullptr;
}

void let_go_child_queues() {
  if (g_child_rx == nullptr) return;
  free(g_child_rx->pbData);
  free(g_child_rx);
  g_child_rx = nullptr;
}

// The receive buffers of the queues a child took over from process 0: kept here, so that they stay
// reachable (a leak check at the child's end counts them as held, not lost) without being freed.
namespace {
RX_BUFFER_TYPE *g_inherited_rx[NOF_IPC_IDS];
}  // namespace

void take_over_child_queues(uint8_t own, uint8_t process0, int32_t to_process0) {
  for (uint8_t id = 0; id < NOF_IPC_IDS; ++id) {
    if (id == own) continue;
    QUEUE_ENTRY_TYPE &q = a1tQueues[id];
    // Process 0's: closed, so that no child keeps it readable after process 0 ended; its buffer is
    // process 0's copy, never written here, and left as it is (freeing it would write to its pages).
    if (q.boOpen != 0) close(q.fd);
    if (q.ptRx != nullptr && q.wait_fd >= 0) close(q.wait_fd);
    if (q.ptRx != nullptr) {
      g_inherited_rx[id] = q.ptRx;
      q.ptRx = nullptr;
    }
    if (q.wait_fd != -1) q.wait_fd = -1;
    if (q.boOpen != 0) q.boOpen = 0;
    if (q.fd != -1) q.fd = -1;
    if (q.owner_tid != 0) q.owner_tid = 0;
  }
  if (a1tQueues[own].boOpen != 0) a1tQueues[own].owner_tid = own_tid();
  if (to_process0 >= 0 && process0 <= MAX_IPC_ID && process0 != own) {
    a1tQueues[process0].fd = to_process0;
    a1tQueues[process0].boOpen = 1;
  }
}

void remove_rcv_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return;
  a1tQueues[id].owner_tid = 0;
  a1tQueues[id].boOpen = 0;
  if (unlink(path_of(a1tQueues[id])) != 0 && errno != ENOENT) {
    error_report(5, 3, "%s %s(): Cannot remove fifo with name %s\n", SRC, "remove_rcv_msg_queue", path_of(a1tQueues[id]));
  }
  close(a1tQueues[id].fd);
  a1tQueues[id].fd = -1;
  drop_rx(a1tQueues[id]);
}

void close_snd_msg_queue(uint8_t id) {
  if (id > MAX_IPC_ID || !a1tQueues[id].boOpen) return;
  close(a1tQueues[id].fd);
  a1tQueues[id].fd = -1;
  a1tQueues[id].boOpen = 0;
  drop_rx(a1tQueues[id]);
}

void init_messages() {
  set_debug_info_sender(send_msg_debug_info);
  for (auto &q : a1tQueues) {
    // Inherited over a fork: the buffers are this process's copies, the waiting descriptor its own.
    // An entry that is reset already is not written (see a1tQueues).
    drop_rx(q);
    if (q.boOpen != 0) q.boOpen = 0;
    if (q.fd != -1) q.fd = -1;
    if (q.owner_tid != 0) q.owner_tid = 0;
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
