// ipv6e_ctrl: the process of row 25, its registrations and the radvdump supervisor.
#include "networking/ip/ipv6e_ctrl/ipv6_event_ctrl.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/process_table.h"

namespace {

#define V6E_LOG(fn, fmt, ...) error_report(7, 0, "IP %s:   " fmt, (fn), ##__VA_ARGS__)

enum REG_STATE_TYPE : uint8_t { REG_REMOVE = 0, REG_NEW = 1, REG_CONFIRMED = 2 };

// One registration of an interface.
struct IPV6E_REG_TYPE {
  char acIfName[CE_IPV6_COMMON_IF_NAME_SIZE];
  uint8_t bClass;
  uint8_t bSvcId;
  uint8_t bVlId;
  uint8_t eRegistrant;
  uint8_t bState;
  uint8_t bMode;
};

// A registrant that never removes what it registered must not grow the list without end.
constexpr size_t MAX_REGISTRATIONS = 128;

std::vector<IPV6E_REG_TYPE> atRegs;  // in arrival order
PROGRAM_RECORD_TYPE tRadvdump;  // radvdump under its supervisor
unsigned dwCount = 0;

uint8_t event(const LX_MSG_TYPE *in) { return in->abBody[0]; }
const char *msg_ifname(const LX_MSG_TYPE *in) { return reinterpret_cast<const char *>(&in->abBody[1]); }
const uint8_t *msg_union(const LX_MSG_TYPE *in) { return &in->abBody[1 + CE_IPV6_COMMON_IF_NAME_SIZE]; }

void answer(const IPV6E_REG_TYPE &r, uint8_t added) {
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = r.bClass;
  c.bInstId = 255;
  c.bSvcId = r.bSvcId;
  c.bVlId = r.bVlId;
  c.ePhysicLineId = 38;
  c.eReceiver = r.eRegistrant;
  uint8_t u[CE_IPV6_COMMON_UNION_SIZE] = {added};
  send_ce_ipv6_common_with_union(CE_IPV6_EV_REGISTER, r.eRegistrant, &c, u, r.acIfName);
}

void ipv6e_confirm_registrations() {
  for (IPV6E_REG_TYPE &r : atRegs) {
    if (r.bState != REG_NEW) continue;
    answer(r, 1);
    r.bState = REG_CONFIRMED;
  }
}

void ipv6e_release_registrations() {
  std::vector<IPV6E_REG_TYPE> kept;
  for (const IPV6E_REG_TYPE &r : atRegs) {
    if (r.bState == REG_REMOVE) {
      answer(r, 0);
    } else {
      kept.push_back(r);
    }
  }
  atRegs.swap(kept);
}

void send_radvdump_report(uint8_t ev, int32_t pid, int32_t status) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_IPV6E_RADVDUMP, CE_IPV6E_RADVDUMP_BODY);
  if (m == nullptr) return;
  m->tCtrl.bInstId = 0;
  m->tCtrl.ePhysicLineId = 0;
  m->tCtrl.eSender = IPC_IPV6E_CTRL;
  m->tCtrl.eReceiver = IPC_IPV6E_CTRL;
  m->abBody[0] = ev;
  be32 p;
  be32 s;
  p.set(static_cast<uint32_t>(pid));
  s.set(static_cast<uint32_t>(status));
  memcpy(&m->abBody[1], &p, 4);
  memcpy(&m->abBody[5], &s, 4);
  if (__snd_msg(IPC_IPV6E_CTRL, &m, 1) < 0) release_msg(&m);
}

// The inodes of the raw ICMPv6 sockets of the network namespace ("/proc/net/raw6": the protocol is
// the local port, 58 = 003A; the inode is the tenth column).
std::vector<unsigned long> icmpv6_socket_inodes() {
  std::vector<unsigned long> inodes;
  FILE *f = fopen("/proc/net/raw6", "re");
  if (f == nullptr) return inodes;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char local[64] = "";
    unsigned long inode = 0;
    if (sscanf(line, " %*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2) continue;
    const char *port = strrchr(local, ':');
    if (port != nullptr && strcmp(port + 1, "003A") == 0) inodes.push_back(inode);
  }
  fclose(f);
  return inodes;
}

// radvdump listens once one of its descriptors is such a socket.
bool radvdump_listens(pid_t pid) {
  const std::vector<unsigned long> inodes = icmpv6_socket_inodes();
  if (inodes.empty()) return false;
  char dir[32];
  snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
  DIR *d = opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent *e = readdir(d)) {
    char target[64];
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// In the supervisor: radvdump counts as started once it listens, so that the registrations it
// confirms switch IPv6 on (and the kernel solicits the router) only when an answer can be heard.
// A radvdump that ends first, or does not listen within the bound, is reported started anyway;
// its end report follows as ever.
constexpr int RADVDUMP_LISTEN_WAIT_MS = 5000;
constexpr int RADVDUMP_LISTEN_POLL_MS = 10;

void radvdump_started(void *, int32_t pid) {
  for (int waited = 0; waited < RADVDUMP_LISTEN_WAIT_MS && !radvdump_listens(pid); waited += RADVDUMP_LISTEN_POLL_MS) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) break;
    const timespec step = {0, RADVDUMP_LISTEN_POLL_MS * 1000000L};
    nanosleep(&step, nullptr);
  }
  send_radvdump_report(IPV6E_RADVDUMP_STARTED, pid, 0);
}
void radvdump_ended(void *, int32_t pid, int32_t status) { send_radvdump_report(IPV6E_RADVDUMP_ENDED, pid, status); }

void ipv6_event_start_radvdump_ctrl_process() {
  static const char *const argv[] = {"radvdump", nullptr};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/ipv6_event_ctrl ipv6_event_start_radvdump_ctrl_process";
  c.ppcArgv = argv;
  c.fpStarted = radvdump_started;
  c.fpEnded = radvdump_ended;
  c.iCpu = -1;
  program_start(&tRadvdump, &c);
}

// radvdump is the supervisor's child: a pid from a message gets the signal only when it is that.
void stop_radvdump() {
  program_signal(&tRadvdump, SIGTERM);
}

// The registration a request names.
IPV6E_REG_TYPE from_request(const LX_MSG_TYPE *in) {
  IPV6E_REG_TYPE r{};
  memcpy(r.acIfName, msg_ifname(in), sizeof r.acIfName);
  r.bClass = in->tCtrl.bMsgTypeId;
  r.bSvcId = in->tCtrl.bSvcId;
  r.bVlId = in->tCtrl.bVlId;
  r.eRegistrant = in->tCtrl.eSender;
  return r;
}

void registration(const LX_MSG_TYPE *in) {
  const uint8_t add = msg_union(in)[0];
  const uint8_t mode = msg_union(in)[1];
  const LX_MSG_CTRL_TYPE &h = in->tCtrl;
  if (add == 1) {
    if (atRegs.size() >= MAX_REGISTRATIONS) {
      V6E_LOG("ipv6_event_ctrl_message_evaluation", "registration of <%s> from <%u> refused: %zu registrations",
              msg_ifname(in), h.eSender, atRegs.size());
      return;
    }
    if (mode > IPV6E_MODE_BOTH) {
      V6E_LOG("ipv6_event_ctrl_message_evaluation", "registration of <%s> with mode %u dropped", msg_ifname(in), mode);
      return;
    }
    IPV6E_REG_TYPE r = from_request(in);
    r.bState = REG_NEW;
    r.bMode = mode;
    atRegs.push_back(r);
    ++dwCount;
    if (!program_running(&tRadvdump)) return ipv6_event_start_radvdump_ctrl_process();
    return ipv6e_confirm_registrations();
  }
  IPV6E_REG_TYPE *found = nullptr;
  for (IPV6E_REG_TYPE &r : atRegs) {
    if (r.bState != REG_REMOVE && strncmp(r.acIfName, msg_ifname(in), sizeof r.acIfName) == 0 && r.bSvcId == h.bSvcId &&
        r.bVlId == h.bVlId) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return answer(from_request(in), add);
  found->bState = REG_REMOVE;
  if (!program_running(&tRadvdump)) return;
  if (dwCount > 0) --dwCount;
  if (dwCount > 0) return ipv6e_release_registrations();
  // The last one: radvdump is stopped and the removal answered once it has ended. Before its start
  // report the pid is not known yet; the report then finds the count at 0 and stops it.
  stop_radvdump();
}

bool mode_wants(uint8_t mode, uint8_t ev) {
  if (ev <= CE_IPV6_EV_DAD_FAILED) return mode == IPV6E_MODE_ADDRESSES || mode == IPV6E_MODE_BOTH;
  if (ev <= CE_IPV6_EV_CLIENT_ENDED) return mode == IPV6E_MODE_RA_DHCPV6 || mode == IPV6E_MODE_BOTH;
  return true;
}

void pass_on(const LX_MSG_TYPE *in) {
  const uint8_t ev = event(in);
  for (const IPV6E_REG_TYPE &r : atRegs) {
    if (strncmp(r.acIfName, msg_ifname(in), sizeof r.acIfName) != 0 || !mode_wants(r.bMode, ev)) continue;
    if (r.bSvcId == IPV6E_NO_SERVICE && r.bVlId == IPV6E_NO_VL) continue;
    LX_MSG_CTRL_TYPE c = in->tCtrl;
    c.bMsgTypeId = r.bClass;
    c.bSvcId = r.bSvcId;
    c.bVlId = r.bVlId;
    c.eReceiver = r.eRegistrant;
    send_ce_ipv6_common_with_union(ev, r.eRegistrant, &c, msg_union(in), r.acIfName);
  }
}

void radvdump_report(const LX_MSG_TYPE *in) {
  if (in->tCtrl.eSender != IPC_IPV6E_CTRL || msg_body_length(in) < CE_IPV6E_RADVDUMP_BODY) {
    V6E_LOG("ipv6_event_ctrl_message_evaluation", "MSG_CE_IPV6E_RADVDUMP from <%u> with %u body bytes dropped",
            in->tCtrl.eSender, msg_body_length(in));
    return;
  }
  be32 p;
  memcpy(&p, &in->abBody[1], 4);
  switch (event(in)) {
    case IPV6E_RADVDUMP_STARTED:
      if (!program_started(&tRadvdump, static_cast<pid_t>(p.get()))) {
        V6E_LOG("ipv6_event_ctrl_message_evaluation", "start report of radvdump <%u> dropped", p.get());
        return;
      }
      ipv6e_confirm_registrations();
      if (dwCount == 0) stop_radvdump();
      return;
    case IPV6E_RADVDUMP_ENDED:
      // The supervisor is reaped with it, which waits for it: only its own report may lead there.
      if (!program_ended(&tRadvdump, static_cast<pid_t>(p.get()))) {
        V6E_LOG("ipv6_event_ctrl_message_evaluation", "end report of radvdump <%u> dropped", p.get());
        return;
      }
      // Removals waiting for radvdump's end are answered also when registrations came meanwhile.
      ipv6e_release_registrations();
      if (dwCount > 0) ipv6_event_start_radvdump_ctrl_process();
      return;
    default: return;
  }
}

// The interface name must end inside its field and the VL be a line or none; the registrant a row.
bool ipv6_common_ok(const LX_MSG_TYPE *in) {
  if (msg_body_length(in) < 1 + CE_IPV6_COMMON_IF_NAME_SIZE + CE_IPV6_COMMON_UNION_SIZE) {
    V6E_LOG("ipv6_event_ctrl_message_evaluation", "MSG_CE_IPV6_COMMON with %u body bytes dropped", msg_body_length(in));
    return false;
  }
  if (strnlen(msg_ifname(in), CE_IPV6_COMMON_IF_NAME_SIZE) == CE_IPV6_COMMON_IF_NAME_SIZE) {
    V6E_LOG("ipv6_event_ctrl_message_evaluation",
            "MSG_CE_IPV6_COMMON event %d from <%u>: interface name without end, dropped", event(in), in->tCtrl.eSender);
    return false;
  }
  if (event(in) == CE_IPV6_EV_REGISTER && (in->tCtrl.bVlId > IPV6E_NO_VL || in->tCtrl.eSender >= NOF_IPC_IDS)) {
    V6E_LOG("ipv6_event_ctrl_message_evaluation", "registration for VL <%u> from <%u> dropped", in->tCtrl.bVlId,
            in->tCtrl.eSender);
    return false;
  }
  return true;
}

}  // namespace

int32_t request_radvdump(uint8_t add, uint8_t mode, uint8_t svc, uint8_t vl, uint8_t source, const char *ifname) {
  (void)source;  // the sender is always the own process
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 255;
  c.bSvcId = svc;
  c.bVlId = vl;
  c.ePhysicLineId = 38;
  c.eReceiver = IPC_IPV6E_CTRL;
  uint8_t u[CE_IPV6_COMMON_UNION_SIZE] = {add, mode};
  return send_ce_ipv6_common_with_union(CE_IPV6_EV_REGISTER, IPC_IPV6E_CTRL, &c, u, ifname);
}

void ipv6e_init() {
  atRegs.clear();
  tRadvdump = {};
  dwCount = 0;
}

void ipv6e_evaluate_msg(LX_MSG_TYPE **pptMsg) {
  const LX_MSG_TYPE *in = *pptMsg;
  switch (msg_type(in)) {
    case MSG_CE_IPV6_COMMON:
      if (!ipv6_common_ok(in)) break;
      if (event(in) == CE_IPV6_EV_REGISTER) {
        registration(in);
      } else {
        pass_on(in);
      }
      break;
    case MSG_CE_IPV6E_RADVDUMP:
      if (msg_body_length(in) >= 1) radvdump_report(in);
      break;
    case MSG_EXPIRY: break;
    default: V6E_LOG("ipv6_event_ctrl_message_evaluation", "rcvd unknown message <%d>", msg_type(in)); break;
  }
}

void ipv6_event_ctrl_message_evaluation() {
  ipv6e_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IPV6E_CTRL, 0);
    ipv6e_evaluate_msg(&m);
    release_msg(&m);
  }
}
