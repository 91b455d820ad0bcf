// pc_client, the device's port check client, as a host stand-in: "pc_client --testid N" joins the
// queue ext_pc_client (74) and speaks the port check test's side of the events with test_ctrl
// (MSG_CE_TEST_COMMON, header byte 7 = N, u16 event at 15..16, data from 17):
//   -> 259 ready for the parameters
//   <- 260 the parameters (214 bytes): the target's kind (0 IPv4, 1 IPv6) at 0, its IPv4 address
//          (first octet last) at 1..4, its IPv6 address at 5..20
//   -> 261 connected: ports may be asked for
//   <- 264 one port (u16 at 17..18), tried at once by a real TCP connect to the target
//   -> 265 its result: u16 port at 17..18, four result bytes at 23..26: the state (0 open, 1 refused,
//          2 no answer within the connect time, 3 the connect could not be tried), 0, and the time
//          the answer took in u16 milliseconds
//   <- 262 finish
//   -> 263 finished, byte 17 the code: 0 done, 3 the parameters give no usable target
// Messages that are none of these, too short or for another test are noted on standard error and
// dropped. It ends with status 0 after its 263, 2 when test_ctrl stays silent for a minute, 1 when
// it cannot run at all; a stop signal ends it at once (its queue removed). Each call and each port's result is logged to $APPCORE_ROOT/var/log/pc_client.log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"

namespace {

constexpr uint16_t EV_READY = 259, EV_PARAMETERS = 260, EV_CONNECTED = 261, EV_FINISH = 262, EV_FINISHED = 263,
                   EV_PORT = 264, EV_RESULT = 265;
constexpr uint16_t PARAMETERS_SIZE = 214;
constexpr int CONNECT_MS = 2000, SILENCE_MS = 60000;
constexpr uint8_t OPEN = 0, REFUSED = 1, NO_ANSWER = 2, NOT_TRIED = 3;
constexpr uint8_t CODE_DONE = 0, CODE_NO_TARGET = 3;

uint8_t g_test = 0;
FILE *g_log = nullptr;
char g_queue_path[256];

// Stopped by a signal: its queue goes with it (a left FIFO would look like a living client).
void on_stop(int signal_number) {
  unlink(g_queue_path);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = g_test;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void note(const char *format, const std::string &text) {
  if (g_log == nullptr) return;
  fprintf(g_log, format, text.c_str());
  fflush(g_log);
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The target as the parameters give it; false when they give none.
bool take_target(const uint8_t *p, sockaddr_storage *to, socklen_t *length) {
  memset(to, 0, sizeof *to);
  if (p[0] == 0) {
    auto *a = reinterpret_cast<sockaddr_in *>(to);
    a->sin_family = AF_INET;
    const uint8_t octets[4] = {p[4], p[3], p[2], p[1]};
    memcpy(&a->sin_addr, octets, 4);
    *length = sizeof *a;
    return a->sin_addr.s_addr != 0;
  }
  if (p[0] == 1) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(to);
    a->sin6_family = AF_INET6;
    memcpy(&a->sin6_addr, p + 5, 16);
    *length = sizeof *a;
    return !IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
  }
  return false;
}

// One connect, bounded by CONNECT_MS; the state and the time it took.
uint8_t try_port(sockaddr_storage to, socklen_t length, uint16_t port, uint16_t *took_ms) {
  const int64_t t0 = now_ms();
  if (to.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in *>(&to)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6 *>(&to)->sin6_port = htons(port);
  }
  const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NOT_TRIED;
  uint8_t state = NOT_TRIED;
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), length) == 0) {
    state = OPEN;
  } else if (errno == ECONNREFUSED) {
    state = REFUSED;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, CONNECT_MS)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      state = NO_ANSWER;
    } else if (r > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      state = error == 0 ? OPEN : error == ECONNREFUSED ? REFUSED : (error == ETIMEDOUT || error == EHOSTUNREACH) ? NO_ANSWER : NOT_TRIED;
    }
  }
  close(fd);
  const int64_t took = now_ms() - t0;
  *took_ms = static_cast<uint16_t>(took > 0xFFFF ? 0xFFFF : took);
  return state;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "--testid") != 0) {
    fprintf(stderr, "usage: pc_client --testid N\n");
    return 1;
  }
  char *end = nullptr;
  const unsigned long index = strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || index > 10) {
    fprintf(stderr, "pc_client: bad test index <%s>\n", argv[2]);
    return 1;
  }
  g_test = static_cast<uint8_t>(index);
  if (!sandbox_port_ready("pc_client")) return 1;
  g_log = fopen((std::string(getenv("APPCORE_ROOT")) + "/var/log/pc_client.log").c_str(), "ae");
  note("%s\n", std::string("pc_client --testid ") + argv[2]);
  OwnProcessId = IPC_EXT_PC_CLIENT;
  init_messages();
  create_rcv_msg_queue(IPC_EXT_PC_CLIENT);
  if (fifo_path_of(IPC_EXT_PC_CLIENT, g_queue_path, sizeof g_queue_path) != 0) g_queue_path[0] = '\0';
  for (int s : {SIGTERM, SIGINT, SIGHUP}) signal(s, on_stop);

  sockaddr_storage target{};
  socklen_t target_length = 0;
  bool have_target = false;
  int status = 2;
  report(EV_READY, nullptr, 0);
  for (bool going = true; going;) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_EXT_PC_CLIENT, &m, nullptr, SILENCE_MS) != 0 || m == nullptr) {
      fprintf(stderr, "pc_client: nothing from test_ctrl for %d s, ended\n", SILENCE_MS / 1000);
      break;
    }
    const uint16_t body = msg_body_length(m);
    const uint16_t event = body >= 2 ? get_be16(m->abBody) : 0;
    if (msg_type(m) != MSG_CE_TEST_COMMON || body < 2 || m->tCtrl.bTestId != g_test) {
      fprintf(stderr, "pc_client: message %u (%u bytes, test %u) dropped\n", msg_type(m), body, m->tCtrl.bTestId);
      release_msg(&m);
      continue;
    }
    const uint8_t *d = &m->abBody[2];
    switch (event) {
      case EV_PARAMETERS:
        if (body < 2 + PARAMETERS_SIZE) {
          fprintf(stderr, "pc_client: parameters of %u bytes dropped\n", body);
          break;
        }
        have_target = take_target(d, &target, &target_length);
        if (have_target) {
          report(EV_CONNECTED, nullptr, 0);
        } else {
          const uint8_t code = CODE_NO_TARGET;
          report(EV_FINISHED, &code, 1);
          status = 0;
          going = false;
        }
        break;
      case EV_PORT: {
        if (body < 2 + 5 || !have_target) {
          fprintf(stderr, "pc_client: port request without parameters or too short, dropped\n");
          break;
        }
        const uint16_t port = get_be16(d);
        uint16_t took = 0;
        const uint8_t state = try_port(target, target_length, port, &took);
        uint8_t r[10] = {};
        put_be16(r, port);
        r[6] = state;
        put_be16(r + 8, took);
        report(EV_RESULT, r, sizeof r);
        note("%s\n", "port " + std::to_string(port) + " " + std::to_string(state));
        break;
      }
      case EV_FINISH: {
        const uint8_t code = CODE_DONE;
        report(EV_FINISHED, &code, 1);
        status = 0;
        going = false;
        break;
      }
      default:
        fprintf(stderr, "pc_client: event %u dropped\n", event);
    }
    release_msg(&m);
  }
  remove_rcv_msg_queue(IPC_EXT_PC_CLIENT);
  deinit_messages();
  if (g_log != nullptr) fclose(g_log);
  return status;
}
