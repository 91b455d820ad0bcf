/*
 * Keeps the device's name server and own-address tables, rewrites the resolver and hosts files
 * from them, and runs dnsmasq for as long as registered users need it. Every input arrives as a
 * message on the IPC_DNS_CTRL queue. dns_evaluate_msg checks its length and hands it to a
 * four-state machine (IDLE, STARTING, ACTIVATED, DEACTIVATING) whose handlers share the single
 * block tDns. The forwarder's start and end callbacks post MSG_CE_DNSMASQ_COMMON back onto the
 * same queue, and at most one timer is recorded at a time, so every change of state happens in the
 * one receive loop. dns_init must run before any message is handled.
 */
#include "networking/ip/dns_ctrl/dns_ctrl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"

#define DNS_LOG(fn, fmt, ...) error_report(ERR_SYSLOG | ERR_STDERR, 0, "DNS %s: " fmt, (fn), ##__VA_ARGS__)

namespace {

// The whole controller state; every handler reads and changes it in place, and dns_init resets it.
DNS_CTRL_BLOCK_TYPE tDns;
ALL_CONF_TYPE tConfiguration;

// dnsmasq answers only clients on the device's own subnets: no open resolver towards an access
// network. No configuration file of its own: it reads the resolver and hosts files.
const char *const a1pcDnsmasqArgv[] = {"dnsmasq", "-d", "--local-service", nullptr};

bool addr_is_zero(const uint8_t *a, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// Any family other than IPv6 is treated as 4 bytes, so callers check the family first where it
// matters.
unsigned addr_len(uint8_t family) { return family == DNS_FAMILY_IPV6 ? 16 : 4; }

// Linear search over all DNS_NOF_ENTRIES slots. Free slots (use count 0) never match, and only the
// family's address bytes are compared, so an IPv4 entry matches on its first 4 bytes.
DNS_ENTRY_TYPE *find_entry(DNS_ENTRY_TYPE *table, uint8_t family, const uint8_t *addr) {
  for (unsigned i = 0; i < DNS_NOF_ENTRIES; ++i) {
    DNS_ENTRY_TYPE &e = table[i];
    if (e.bUseCount > 0 && e.bFamily == family && memcmp(e.abAddr, addr, addr_len(family)) == 0) return &e;
  }
  return nullptr;
}

// Rejects unknown families and the family's all-zero address, so neither add nor remove acts on
// them.
bool family_and_address_valid(uint8_t family, const uint8_t *addr) {
  return (family == DNS_FAMILY_IPV4 || family == DNS_FAMILY_IPV6) && !addr_is_zero(addr, addr_len(family));
}

// out must hold IPV6_ADDR_STR_SIZE bytes; the address is copied into the library's number type
// before it is converted.
void entry_text(const DNS_ENTRY_TYPE &e, char *out) {
  if (e.bFamily == DNS_FAMILY_IPV6) {
    IPV6_ADDR_NUMB_TYPE a;
    memcpy(a.abAddr, e.abAddr, 16);
    ipv6_addr_numb_to_str(out, &a);
  } else {
    IP_ADDR_NUMB_TYPE a;
    memcpy(a.abAddr, e.abAddr, 4);
    ip_addr_numb_to_str(out, &a);
  }
}

// Lines of the entries in use, IPv6 first, then IPv4, each in table order.
template <typename F>
void for_each_in_file_order(const DNS_ENTRY_TYPE *table, F line) {
  // Sized for the longer IPv6 text, so it serves both families.
  char text[IPV6_ADDR_STR_SIZE];
  for (uint8_t family : {DNS_FAMILY_IPV6, DNS_FAMILY_IPV4}) {
    for (unsigned i = 0; i < DNS_NOF_ENTRIES; ++i) {
      if (table[i].bUseCount == 0 || table[i].bFamily != family) continue;
      entry_text(table[i], text);
      line(text);
    }
  }
}

// Written to a temporary file beside it and renamed over it, so that a reader (dnsmasq, the
// resolver thread) never sees half a file. A file that cannot be written keeps its old contents;
// the next change writes it again.
void write_file(const char *device_path, const std::string &text) {
  char path[PATH_MAX];
  char tmp[PATH_MAX];
  // root_path maps the device path to the file actually written, and the temporary name is that
  // path plus ".tmp". If either is too long, the function returns before any file is touched.
  if (root_path(path, sizeof path, device_path) != 0 ||
      snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
    DNS_LOG(__func__, "path of %s too long", device_path);
    return;
  }
  FILE *f = fopen(tmp, "w");
  if (f == nullptr) {
    DNS_LOG(__func__, "cannot open %s: %s", tmp, strerror(errno));
    return;
  }
  // A short write is detected here, but the file is still closed first, so the stream is never
  // left open.
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  // The rename happens only after a full write and a successful close. On any failure the
  // temporary file is removed and the real file keeps its old contents.
  if (fclose(f) != 0 || !written || rename(tmp, path) != 0) {
    DNS_LOG(__func__, "cannot write %s: %s", path, strerror(errno));
    unlink(tmp);
  }
}

// Both files are rebuilt whole from the tables, never patched, so each write reflects every entry
// in use at that moment.
void write_resolv_conf() { write_file("/etc/resolv.conf", dns_resolv_conf_text(tDns.a1tServer)); }
void write_hosts() { write_file("/etc/hosts", dns_hosts_text(tDns.a1tHost)); }

uint32_t state() { return adt_sm_get_state_id(&tDns.ptSm); }
void set_state(uint32_t s) { adt_sm_set_state_id(&tDns.ptSm, s); }

// ---- timers ----

void stop_running_timer() {
  // Only a timer recorded as running is stopped. Clearing the id afterwards makes any expiry
  // already queued for it stale.
  if (tDns.wTimerId != DNS_TIMER_NONE) stop_timer(&tDns.tTimer);
  tDns.wTimerId = DNS_TIMER_NONE;
}

void start_dns_timer(uint16_t id, uint32_t seconds) {
  stop_running_timer();
  // The handle is cleared and the 16-bit id is stored big-endian in its first two bytes, where
  // expired_timer_id reads it back; DNS_TIMER_STOP_GUARD (3), for example, gives the bytes 0 and
  // 3.
  memset(&tDns.tTimer, 0, sizeof tDns.tTimer);
  tDns.tTimer.abId[0] = static_cast<uint8_t>(id >> 8);
  tDns.tTimer.abId[1] = static_cast<uint8_t>(id);
  tDns.wTimerId = id;
  start_timer(&tDns.tTimer, seconds);
}

// The id of an expiry of the running timer; DNS_TIMER_NONE for a stale one (stopped or replaced
// after it was sent).
uint16_t expired_timer_id(const LX_MSG_TYPE *m) {
  // A too-short body, or an expiry while no timer is recorded, counts as stale.
  if (msg_body_length(m) < TIMER_HANDLE_SIZE || tDns.wTimerId == DNS_TIMER_NONE) return DNS_TIMER_NONE;
  TIMER_HANDLE_TYPE h;
  memcpy(&h, m->abBody, sizeof h);
  const uint16_t id = static_cast<uint16_t>((h.abId[0] << 8) | h.abId[1]);
  // Both the id and the sequence number must match the recorded timer, so an earlier timer's
  // expiry with the same id is still dropped after a restart.
  if (id != tDns.wTimerId || h.dwSeq.get() != tDns.tTimer.dwSeq.get()) return DNS_TIMER_NONE;
  // A matching expiry consumes the timer, so the same expiry is never acted on twice.
  tDns.wTimerId = DNS_TIMER_NONE;
  return id;
}

// ---- the forwarder ----

void report_dnsmasq(uint8_t event, int32_t pid, int32_t status) {
  // The body is 9 bytes: the event, then the pid and the exit status as big-endian 32-bit values
  // at bytes 1 and 5, which is where handle_dnsmasq_report reads them.
  LX_MSG_TYPE *m = create_msg(MSG_CE_DNSMASQ_COMMON, CE_DNSMASQ_COMMON_BODY);
  if (m == nullptr) return;
  memset(&m->tCtrl, 0, sizeof m->tCtrl);
  // The sender is this process itself; dns_evaluate_msg drops MSG_CE_DNSMASQ_COMMON from any other
  // sender.
  m->tCtrl.eSender = IPC_DNS_CTRL;
  m->abBody[0] = event;
  put_be32(&m->abBody[1], static_cast<uint32_t>(pid));
  put_be32(&m->abBody[5], static_cast<uint32_t>(status));
  // A message the send does not take is released here.
  if (__snd_msg(IPC_DNS_CTRL, &m, 1) < 0) release_msg(&m);
}

// The callbacks become messages on the own queue, so the state machine handles them in order with
// everything else.
void dnsmasq_started(void *, int32_t pid) { report_dnsmasq(DNSMASQ_EV_STARTED, pid, 0); }
void dnsmasq_ended(void *, int32_t pid, int32_t status) { report_dnsmasq(DNSMASQ_EV_ENDED, pid, status); }

void dns_start_dnsmasq_ctrl_process() {
  // A fresh start clears both restart reasons, because this start reads the files anew.
  tDns.boRestartPending = 0;
  tDns.boRestartAtGuard = 0;
  // The start guard runs until dnsmasq reports its start; handle_dnsmasq_report stops it then.
  start_dns_timer(DNS_TIMER_START_GUARD, DNS_START_GUARD_S);
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/dns_ctrl dns_dnsmasq_ctrl_process";
  c.ppcArgv = a1pcDnsmasqArgv;
  c.fpStarted = dnsmasq_started;
  c.fpEnded = dnsmasq_ended;
  c.iCpu = -1;
  program_start(&tDns.tDnsmasq, &c);
}

void terminate_dnsmasq() {
  // Without a started report there is no pid to signal, so no signal is sent and no stop guard
  // starts.
  if (!program_reported(&tDns.tDnsmasq)) return;
  program_signal(&tDns.tDnsmasq, SIGTERM);
  // The stop guard marks the end as asked for; handle_dnsmasq_report tests for it when the ended
  // report comes.
  start_dns_timer(DNS_TIMER_STOP_GUARD, DNS_STOP_GUARD_S);
}

// Brings the state in line with the user count. IDLE with users starts dnsmasq. STARTING with
// users launches it again (the path after a restart request or the guard's back-off), and without
// users falls back to IDLE. ACTIVATED without users sends SIGTERM and waits in DEACTIVATING.
// DEACTIVATING, reached once the process has ended, goes to IDLE or starts again.
void dns_check_dnsmasq_demand() {
  switch (state()) {
    case DNS_STATE_IDLE:
      if (tDns.bUsers > 0) {
        dns_start_dnsmasq_ctrl_process();
        set_state(DNS_STATE_STARTING);
      }
      break;
    case DNS_STATE_STARTING:
      if (tDns.bUsers > 0) {
        dns_start_dnsmasq_ctrl_process();
      } else {
        tDns.boRestartPending = 0;
        set_state(DNS_STATE_IDLE);
      }
      break;
    case DNS_STATE_ACTIVATED:
      if (tDns.bUsers == 0) {
        terminate_dnsmasq();
        set_state(DNS_STATE_DEACTIVATING);
      }
      break;
    case DNS_STATE_DEACTIVATING:
      if (tDns.bUsers == 0) {
        set_state(DNS_STATE_IDLE);
      } else {
        dns_start_dnsmasq_ctrl_process();
        set_state(DNS_STATE_STARTING);
      }
      break;
    default:
      break;
  }
}

// ---- answers ----

void send_register_answer(const LX_MSG_CTRL_TYPE &request, uint8_t requester, uint8_t requester_inst,
                          uint8_t registered) {
  // The answer reuses the request's control block with the instance from the request body; only
  // for IPC_SV_CTRL is the instance also the service id.
  LX_MSG_CTRL_TYPE ctrl = request;
  ctrl.bInstId = requester_inst;
  if (requester == IPC_SV_CTRL) {
    ctrl.bSvcId = requester_inst;
  } else {
    DNS_LOG(__func__, "ignore processId <%d>", requester);
  }
  ctrl.eSender = IPC_DNS_CTRL;
  ctrl.eReceiver = requester;
  // Union byte 0 carries 1 for a registration and 0 for an unregistration; the remaining bytes are
  // zero.
  uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {registered};
  send_cc_dns_common_with_union(DNS_EV_DNSMASQ_ANSWER, requester, &ctrl, u);
}

// Answers every queued registration in arrival order, leaving the list empty.
void answer_waiting_registrations() {
  while (adt_ddllist_length(&tDns.ptWaiters) > 0) {
    adt_ddllist_first(&tDns.ptWaiters);
    DNSMASQ_WAITER_TYPE w;
    // The record is copied out before its node is deleted.
    memcpy(&w, adt_ddllist_value(&tDns.ptWaiters), sizeof w);
    adt_ddllist_delete(&tDns.ptWaiters);
    send_register_answer(w.tCtrl, w.bRequester, w.tCtrl.bInstId, w.abAnswer[0]);
  }
}

// Event 4. Returns true for a register.
bool dns_handle_cc_dnsmasq_register(const LX_MSG_TYPE *m) {
  // Body layout: byte 1 is the register flag, byte 2 the requester process, byte 3 the instance.
  // Only a flag of 1 registers; any other value unregisters.
  const uint8_t reg = m->abBody[1];
  const uint8_t requester = m->abBody[2];
  const uint8_t inst = m->abBody[3];
  if (requester >= NOF_IPC_IDS) {
    DNS_LOG(__func__, "requester process <%u> unknown, dropped", requester);
    return false;
  }
  if (reg == 1) {
    // The user count is one byte, so a 256th register is refused without an answer.
    if (tDns.bUsers == UINT8_MAX) {
      DNS_LOG(__func__, "%u users registered already, register of process <%u> dropped", tDns.bUsers, requester);
      return false;
    }
    ++tDns.bUsers;
    DNSMASQ_WAITER_TYPE w{};
    w.abAnswer[0] = 1;
    w.tCtrl = m->tCtrl;
    w.tCtrl.bInstId = inst;  // the answer's instance byte
    w.bRequester = requester;
    // A register is not answered here. It waits for the settle expiry or, in ACTIVATED, for
    // handle_cc_dns to empty the list.
    adt_ddllist_push(&tDns.ptWaiters, &w, sizeof w);
    return true;
  }
  // An unregister without users is still answered, so the requester is not left waiting.
  if (tDns.bUsers > 0) {
    --tDns.bUsers;
  } else {
    DNS_LOG(__func__, "source/dns_ctrl %s(): wrong unregister request", __func__);
  }
  send_register_answer(m->tCtrl, requester, inst, 0);
  return false;
}

// Events 0-3: true when a table changed (its file is rewritten then).
bool update_tables(const LX_MSG_TYPE *m) {
  // Body layout: byte 0 is the event, byte 1 the family, and the address starts at byte 2 (4 or 16
  // bytes are used, by family).
  const uint8_t event = m->abBody[0];
  const uint8_t family = m->abBody[1];
  const uint8_t *addr = &m->abBody[2];
  const bool servers = event == DNS_EV_ADD_SERVER || event == DNS_EV_REMOVE_SERVER;
  DNS_ENTRY_TYPE *table = servers ? tDns.a1tServer : tDns.a1tHost;
  const bool add = event == DNS_EV_ADD_SERVER || event == DNS_EV_ADD_HOST;
  // changed is true only when an entry appears or disappears, not when a count moves. A server
  // added twice writes the file once, and the file changes again only after the second remove.
  const bool changed = add ? dns_table_add(table, family, addr) : dns_table_remove(table, family, addr);
  if (!changed) return false;
  if (servers) {
    write_resolv_conf();
  } else {
    write_hosts();
  }
  return true;
}

void answer_write_request(const LX_MSG_TYPE *m) {
  // The resolver file is rewritten from the table whatever the sender, before the sender is
  // checked.
  write_resolv_conf();
  LX_MSG_CTRL_TYPE ctrl = m->tCtrl;
  const uint8_t dest = m->tCtrl.eSender;
  // The answer goes back to the sender, carrying the VL id from body byte 1.
  ctrl.bVlId = m->abBody[1];
  ctrl.eSender = IPC_DNS_CTRL;
  ctrl.eReceiver = dest;
  if (dest >= NOF_IPC_IDS) {
    DNS_LOG(__func__, "sender <%u> unknown, no answer", dest);
    return;
  }
  const uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {};
  send_cc_dns_common_with_union(DNS_EV_WRITE_RESOLV_CONF_DONE, dest, &ctrl, u);
}

void log_disallowed(const LX_MSG_TYPE *m) {
  DNS_LOG(adt_sm_get_state_as_string(&tDns.ptSm), "rcvd disallowed event message <%d>", m->abBody[0]);
}

// MSG_CC_DNS_COMMON in any state.
void handle_cc_dns(const LX_MSG_TYPE *m) {
  const uint8_t event = m->abBody[0];
  const uint32_t s = state();
  switch (event) {
    case DNS_EV_ADD_SERVER:
    case DNS_EV_REMOVE_SERVER:
    case DNS_EV_ADD_HOST:
    case DNS_EV_REMOVE_HOST:
      // Only a change restarts the forwarder: dnsmasq reads the files when it starts.
      if (!update_tables(m)) return;
      // In STARTING the restart waits for the started report, since a process without one cannot
      // be signalled. IDLE and DEACTIVATING need nothing, because the next start reads the new
      // files.
      if (s == DNS_STATE_STARTING) {
        tDns.boRestartPending = 1;
      } else if (s == DNS_STATE_ACTIVATED) {
        tDns.boRestartPending = 1;
        // In ACTIVATED the forwarder is stopped and the state set to STARTING with a restart
        // pending. Its ended report, seen as asked for, leads to dns_check_dnsmasq_demand, which
        // starts it again.
        terminate_dnsmasq();
        set_state(DNS_STATE_STARTING);
      }
      return;
    case DNS_EV_DNSMASQ_REGISTER: {
      const bool reg = dns_handle_cc_dnsmasq_register(m);
      // In IDLE a new user starts the forwarder. In ACTIVATED the forwarder is ready, so a
      // register is answered at once and a last unregister stops it. In STARTING and DEACTIVATING
      // only the count changes; the settle expiry or the ended report acts on it later.
      if (s == DNS_STATE_IDLE) {
        dns_check_dnsmasq_demand();
      } else if (s == DNS_STATE_ACTIVATED) {
        if (reg) answer_waiting_registrations();
        dns_check_dnsmasq_demand();
      }
      return;
    }
    case DNS_EV_WRITE_RESOLV_CONF:
      answer_write_request(m);
      return;
    default:
      log_disallowed(m);
      return;
  }
}

void handle_dnsmasq_report(const LX_MSG_TYPE *m) {
  const uint8_t event = m->abBody[0];
  // The pid comes from bytes 1-4 of the 9-byte body that dns_evaluate_msg has already checked.
  const auto pid = static_cast<pid_t>(get_be32(&m->abBody[1]));
  const uint32_t s = state();
  // A started report counts only in STARTING and only for the pid of the forwarder just launched;
  // any other falls through to the disallowed log.
  if (s == DNS_STATE_STARTING && event == DNSMASQ_EV_STARTED) {
    if (!program_started(&tDns.tDnsmasq, pid)) {
      DNS_LOG(__func__, "started report for pid <%d>, which is not the forwarder, dropped", static_cast<int>(pid));
      return;
    }
    stop_running_timer();
    // If the files changed while starting, this process is stopped at once under the stop guard
    // and the state stays STARTING, so the ended report restarts it with the new files. Otherwise
    // the settle time must pass before the forwarder counts as ready.
    if (tDns.boRestartPending) {
      terminate_dnsmasq();
    } else {
      start_dns_timer(DNS_TIMER_SETTLE, DNS_SETTLE_S);
    }
    return;
  }
  if (event == DNSMASQ_EV_ENDED && s != DNS_STATE_IDLE) {
    if (!program_running(&tDns.tDnsmasq)) {
      DNS_LOG(__func__, "ended report without a running forwarder, dropped");
      return;
    }
    if (!program_ended(&tDns.tDnsmasq, pid)) {
      DNS_LOG(__func__, "ended report for pid <%d>, which is not the forwarder, dropped", static_cast<int>(pid));
      return;
    }
    // Asked to end when the stop guard runs; otherwise dnsmasq ended on its own.
    const bool asked = tDns.wTimerId == DNS_TIMER_STOP_GUARD;
    // asked was read before this call clears the timer id.
    stop_running_timer();
    // An unexpected end in ACTIVATED passes through DEACTIVATING, where the demand check below
    // starts dnsmasq again if users remain.
    if (s == DNS_STATE_ACTIVATED) set_state(DNS_STATE_DEACTIVATING);
    if (s == DNS_STATE_STARTING && !asked && tDns.bUsers > 0) {
      // It could not run (address in use, bad files): start again when the start guard ends
      // rather than at once, over and over.
      DNS_LOG(__func__, "dnsmasq ended during its start (status %u), started again in %u s",
              get_be32(&m->abBody[5]), DNS_START_GUARD_S);
      tDns.boRestartAtGuard = 1;
      start_dns_timer(DNS_TIMER_START_GUARD, DNS_START_GUARD_S);
      return;
    }
    // Reached after an asked-for end, an end in ACTIVATED or DEACTIVATING, or an end in STARTING
    // without users; the state and the count decide the next step.
    dns_check_dnsmasq_demand();
    return;
  }
  log_disallowed(m);
}

void handle_expiry(const LX_MSG_TYPE *m) {
  const uint16_t id = expired_timer_id(m);
  // Expiries count only in STARTING. Elsewhere a current one is logged and a stale one is ignored
  // silently; expired_timer_id has already cleared the recorded id either way.
  if (state() != DNS_STATE_STARTING) {
    if (id != DNS_TIMER_NONE) log_disallowed(m);
    return;
  }
  if (id == DNS_TIMER_SETTLE) {
    answer_waiting_registrations();
    set_state(DNS_STATE_ACTIVATED);
    // The last user may have gone while it started: it ends now rather than run for nobody.
    dns_check_dnsmasq_demand();
  } else if (id == DNS_TIMER_START_GUARD && tDns.boRestartAtGuard) {
    // The back-off ends here: STARTING with users launches dnsmasq again, and without users it
    // goes to IDLE. A start guard expiry without this flag changes nothing.
    tDns.boRestartAtGuard = 0;
    dns_check_dnsmasq_demand();
  }
}

// IDLE takes only MSG_CC_DNS_COMMON; the other states also the forwarder's reports and the timers.
// The message in hand and the process's one forwarder.
using DNS_CTX_TYPE = LINE_CONTEXT_TYPE<DNS_CTRL_BLOCK_TYPE>;

// IDLE has no forwarder and no timer, so reports and expiries are logged as unknown here.
void dns_state_idle(const DNS_CTX_TYPE &ctx) {
  if (ctx.type() == MSG_CC_DNS_COMMON) {
    handle_cc_dns(ctx.msg());
  } else {
    DNS_LOG(__func__, "rcvd unknown message <%d>", ctx.type());
  }
}

// Other message types are dropped silently; dns_evaluate_msg has already logged unknown ones.
void dns_state_running(const DNS_CTX_TYPE &ctx) {
  switch (ctx.type()) {
    case MSG_CC_DNS_COMMON: return handle_cc_dns(ctx.msg());
    case MSG_CE_DNSMASQ_COMMON: return handle_dnsmasq_report(ctx.msg());
    case MSG_EXPIRY: return handle_expiry(ctx.msg());
    default: return;
  }
}

// One row per DNS_STATE_TYPE value. The three non-idle states share one handler, which branches on
// state() inside.
const ADT_SM_STATE_DEF_TYPE a1tDnsStates[DNS_NOF_STATES] = {
    LINE_STATE_DEF(DNS_STATE_IDLE, dns_state_idle),
    LINE_STATE_DEF(DNS_STATE_STARTING, dns_state_running),
    LINE_STATE_DEF(DNS_STATE_ACTIVATED, dns_state_running),
    LINE_STATE_DEF(DNS_STATE_DEACTIVATING, dns_state_running),
};

}  // namespace

// Returns true only when a free slot is filled. A known address only gains a count. The slot is
// cleared first, so the family's unused bytes stay zero. With all DNS_NOF_ENTRIES slots in use,
// the address is logged and dropped.
bool dns_table_add(DNS_ENTRY_TYPE *table, uint8_t family, const uint8_t *addr16) {
  if (!family_and_address_valid(family, addr16)) return false;
  DNS_ENTRY_TYPE *e = find_entry(table, family, addr16);
  if (e != nullptr) {
    // A count at its top keeps the entry: one more remove than the byte can count leaves it in
    // use, which is better than dropping a server still in use.
    if (e->bUseCount < UINT8_MAX) ++e->bUseCount;
    return false;
  }
  for (unsigned i = 0; i < DNS_NOF_ENTRIES; ++i) {
    if (table[i].bUseCount != 0) continue;
    table[i] = DNS_ENTRY_TYPE{};
    table[i].bUseCount = 1;
    table[i].bFamily = family;
    memcpy(table[i].abAddr, addr16, addr_len(family));
    return true;
  }
  DNS_LOG(__func__, "table full, address not stored");
  return false;
}

// Returns true only when the last use goes, which is when the caller rewrites the file; an unknown
// address changes nothing.
bool dns_table_remove(DNS_ENTRY_TYPE *table, uint8_t family, const uint8_t *addr16) {
  if (!family_and_address_valid(family, addr16)) return false;
  DNS_ENTRY_TYPE *e = find_entry(table, family, addr16);
  if (e == nullptr) return false;
  --e->bUseCount;
  return e->bUseCount == 0;
}

// Example: an IPv4 server in slot 0 and an IPv6 server in slot 3 put the IPv6 "nameserver" line
// first. With no servers the text is empty.
std::string dns_resolv_conf_text(const DNS_ENTRY_TYPE *servers) {
  std::string text;
  for_each_in_file_order(servers, [&](const char *addr) { text += std::string("nameserver ") + addr + "\n"; });
  return text;
}

std::string dns_hosts_text(const DNS_ENTRY_TYPE *hosts) {
  // The localhost line always comes first, so the file is never empty; each own address follows,
  // mapped to DNS_LOCAL_HOST_NAME.
  std::string text = "127.0.0.1   localhost\n";
  for_each_in_file_order(hosts, [&](const char *addr) {
    text += std::string(addr) + "   " + DNS_LOCAL_HOST_NAME + "\n";
  });
  return text;
}

// Frees an earlier machine and waiter list before clearing the block, so a repeated call does not
// leak them.
void dns_init() {
  if (tDns.ptSm != nullptr) adt_sm_free(&tDns.ptSm);
  if (tDns.ptWaiters != nullptr) adt_ddllist_free(&tDns.ptWaiters);
  tDns = DNS_CTRL_BLOCK_TYPE{};
  adt_sm_new_with_states(&tDns.ptSm, a1tDnsStates, DNS_NOF_STATES);
  adt_ddllist_new(&tDns.ptWaiters);
  // With the tables cleared, the resolver file is written empty and the hosts file with only its
  // localhost line.
  write_resolv_conf();
  write_hosts();
}

void dns_evaluate_msg(LX_MSG_TYPE **msg) {
  LX_MSG_TYPE *m = *msg;
  const uint16_t type = msg_type(m);
  // Configuration messages go to the configuration chain with the message pointer itself, which
  // may take the message; the caller releases whatever is left.
  if (conf_chain_message(type)) {
    conf_chain_take(IPC_DNS_CTRL, msg, &tConfiguration);
    return;
  }
  DNS_CTX_TYPE ctx{msg, &tDns};
  switch (type) {
    case 144:
    case 152:
      return;
    case MSG_CC_DNS_COMMON:
      // Lengths are checked here so the handlers can read their fixed offsets without checks of
      // their own.
      if (msg_body_length(m) < 1 + CC_DNS_COMMON_UNION_SIZE) {
        DNS_LOG(__func__, "MSG_CC_DNS_COMMON with %u body bytes dropped", msg_body_length(m));
        return;
      }
      line_run(ctx, &tDns.ptSm);
      return;
    case MSG_CE_DNSMASQ_COMMON:
      // Reports are accepted only from this process itself, where report_dnsmasq posts them.
      if (msg_body_length(m) < CE_DNSMASQ_COMMON_BODY || m->tCtrl.eSender != IPC_DNS_CTRL) {
        DNS_LOG(__func__, "MSG_CE_DNSMASQ_COMMON from <%u> with %u body bytes dropped", m->tCtrl.eSender,
                msg_body_length(m));
        return;
      }
      line_run(ctx, &tDns.ptSm);
      return;
    // An expiry's length is checked later, in expired_timer_id.
    case MSG_EXPIRY: line_run(ctx, &tDns.ptSm); return;
    default:
      DNS_LOG(__func__, "rcvd unknown message <%d>", type);
      return;
  }
}

DNS_CTRL_BLOCK_TYPE *dns_block() { return &tDns; }

// Never returns. Each message is released after handling, including whatever a handler left in
// place.
void dns_message_evaluation() {
  dns_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_DNS_CTRL, 0);
    dns_evaluate_msg(&m);
    release_msg(&m);
  }
}
