// The VoIP engine on a host: it joins the message system on the queue ext_voip (42), places and
// answers the calls the VoIP tests ask for and reports each call to test_ctrl as the device's engine
// does (MSG_CE_TEST_COMMON, u16 event at message bytes 15..16, body from 17, big-endian, header
// byte 7 = the test index of the request it answers).
//
//   voipengine [OPTION...]
//
// Scripted calls (the default): every call runs the same script. On a call start (event 47, call
// index at body byte 284) or a taken call (event 2, call at 2): 27 progress, 28 connected (engine call
// id, the To URI of event 47 at 0 and its From URI at 61), 42 active codec, 40 remote address, then
// every interval 29 (RTP packets), 37 (MOS information), 31 (RTCP) and 38 (packet priority, RTP and
// SIP alternately), and 35 (hung up) after the reports the script gives. A stop (34) or an abort
// (109) ends the call at once with 35 cause 0. Options:
//   --reports N         intervals before the hang-up (0: only a stop ends the call); default 10
//   --interval-ms MS    length of an interval; default 1000
//   --cause C           cause of the hang-up; default 0
//   --call-id ID        engine call id of event 28; default 3
//   --codec ID          codec id of event 29 (the E-model's); default 1
//   --codec-param P     codec parameter of event 42; default 160
//   --codec-change P@N  a second event 42 with parameter P after interval N
//   --ports A,B         remote ports of event 40; default 4000,4002
//   --remote ADDR       remote address text of event 40; default 192.0.2.9 (ADDR with ':' sets the IPv6 flag)
//   --received R --lost L --discarded D --jitter J --delay D2
//                       each interval's MOS information: received, lost, lost-or-discarded = L + D,
//                       jitter ms, receive delay ms; defaults 50, 0, 0, 5, 30
//   --rtcp-loss R --rtt T --rtcp-jitter J
//                       each interval's RTCP report: loss 0.01 %, RTT ms (65535 none), jitter ms;
//                       defaults 0, 40, 5
//   --tos T --vlan-prio P  packet priority values; defaults 184, 5
//   --incoming          an auto test (event 52) is answered with an incoming call (event 33) from
//                       "sip:caller@far.test"; event 2 or the menu's accept request takes it
//   --auto-answer       as --incoming, and the engine takes the announced call by itself, as it does
//                       for the incoming auto test
//   --request ID        at its start the engine asks test_ctrl for an incoming call test (event 0:
//                       type 12 at 17, service 0 at 21, request id ID at 25, the requester 42 at 27);
//                       the test's event 2 with that id is answered with the announcement (33) of its
//                       call, which the menu's accept then takes
//
// The multi-call script (--multi), for the multi-call test: each call start (47) connects after
// --connect-delay-ms (default 200) and then reports as above; a taken call (event 2) is announced with
// event 33 from --caller (default "sip:caller@far.test") and connects that long after the test
// accepts it (request 2, the call at block byte 0). Options that may be given several times:
//   --incoming-at N:ID  once the N-th call start came, an incoming-call request (event 0, test type
//                       12, request id ID) to test_ctrl, as a peer asking for a test
//   --hangup I:C        call I hangs up with cause C a connect delay after it connected
//
// Live calls (--live --uas ADDR --media-port PORT --local ADDR [--uas-port PORT] [--pps N]): the call
// start is placed for real with Debian's sipp as the calling user agent (Request-URI "sip:" + the To
// URI of event 47, From the From URI, written into sipp's injection file, never a shell) to the
// answering side at ADDR, typically "sipp -sn uas -rtp_echo -mp PORT". Once answered the engine
// sends its own RTP stream (PCMU, 20-ms packets) to ADDR:PORT from --local and measures the echoes:
// each interval's 29/37/31 carry the echoes received, the packets lost (RFC 3550 A.3), the RFC 3550
// interarrival jitter; the RTCP report's round trip is that of the engine's own RTCP sender report,
// echoed from PORT + 2 (before the first echo: the mean round trip of the RTP echoes, whose send time
// rides in the payload); its loss rate is the interval's. The options of the scripted values set the rest.
//
// Live incoming calls (--live --listen --local ADDR [--uas-port PORT] [--request ID]): the engine
// listens for SIP on ADDR:PORT (5060) as the called user agent, typically for "sipp -sn uac
// -rtp_echo". An INVITE is rung (100, 180); with --auto-answer the incoming auto test's event 52
// arms the engine, which announces (33) and takes the next INVITE by itself, whichever of the two
// comes first; with --request the incoming call test is asked for then (event 0 as above); the test's event 2 with that id is answered with the announcement (33)
// whose caller is the URI of the INVITE's From and whose callee that of its To. The accept (event 2
// for the call, or the menu's accept request) answers the INVITE with 200 and an SDP of the engine's
// own RTP stream, which goes to the caller's SDP address and port and is measured on its echoes as
// in a live outgoing call. The caller's BYE ends the call with 35 cause 0; a call the engine ends
// itself gets its BYE (480 while it is not answered). One incoming call at a time: another INVITE
// meanwhile gets 486.
//
// The menu's DTMF request (forwarded MSG_CE_TEST_REQ_COMMON event 1) comes back as a received DTMF
// (event 32: the u16 at block 1..2, then the call), as a far end that repeats the digit would.
//
// Every message it receives and every event it sends is logged to
// $APPCORE_ROOT/var/log/voipengine.log ("rx ..." and "tx ..." lines). It ends on SIGTERM or when its
// parent is gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "live_answer.h"
#include "live_call.h"
#include "standin_call.h"

namespace {

constexpr uint8_t OWN = IPC_EXT_VOIP;
constexpr std::size_t NOF_CALLS = 30;
constexpr std::size_t BODY_AT = 17;

// Events to the engine.
constexpr uint16_t EV_REFUSE = 1, EV_TAKE = 2, EV_STOP = 34, EV_FEEDBACK = 36, EV_START = 47, EV_AUTO = 52,
                   EV_END = 53, EV_ABORT = 109;
// Events from the engine.
constexpr uint16_t EV_PROGRESS = 27, EV_CONNECTED = 28, EV_RTP = 29, EV_RTCP = 31, EV_DTMF = 32,
                   EV_INCOMING = 33, EV_HUNG_UP = 35, EV_MOS = 37, EV_PRIORITY = 38, EV_REMOTE = 40,
                   EV_CODEC = 42;
// Menu requests forwarded by the tests.
constexpr uint8_t REQ_DTMF = 1, REQ_ACCEPT = 2;

struct Script {
  unsigned reports = 10;
  unsigned interval_ms = 1000;
  uint8_t cause = 0;
  uint8_t call_id = 3;
  uint8_t codec = 1;
  uint16_t codec_param = 160;
  uint16_t codec_change = 0;
  unsigned codec_change_at = 0;
  uint16_t port1 = 4000, port2 = 4002;
  std::string remote = "192.0.2.9";
  uint16_t received = 50;
  uint32_t lost = 0, discarded = 0, jitter = 5;
  uint16_t delay = 30;
  uint16_t rtcp_loss = 0, rtt = 40, rtcp_jitter = 5;
  uint8_t tos = 184, vlan_prio = 5;
  bool incoming = false;
  bool auto_answer = false;
  long request_id = -1;          // the incoming call test asked for at the start, or -1
  bool live = false;
  bool multi = false;
  unsigned connect_delay_ms = 200;
  std::string caller = "sip:caller@far.test";
  struct Incoming {
    unsigned after;
    uint16_t id;
  } incoming_at[8];
  unsigned nof_incoming = 0;
  int hangup_cause[30] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool listen = false;           // live incoming calls: SIP on the local address
  LiveOptions live_options;
};

struct Call {
  bool active = false;
  bool connected = false;
  bool announced = false;
  uint8_t test = 0;
  unsigned intervals = 0;
  int64_t next_us = 0;
  uint32_t packets = 0;
  uint32_t cum_lost = 0;
  uint16_t seq = 0;
  int64_t connect_us = 0;  // multi-call script: connect then (0: nothing pending)
  int64_t hangup_us = 0;   // multi-call script: the scripted hang-up then
  char to[51] = {};
  char from[81] = {};
  LiveCall live;
};

Script g_script;
Call g_calls[NOF_CALLS];
unsigned g_call_starts = 0;  // call starts received (multi-call script)
// The live incoming call's SIP side and the call index the test gave it (0xFF: none yet).
LiveAnswer g_answer;
uint8_t g_answer_call = 0xFF;
bool g_request_pending = false;
// Live incoming calls with --auto-answer: the auto test's event 52 arms the engine for its next call
// (the test and the call index it named); the INVITE that comes then is announced and taken.
struct AutoArm {
  bool armed = false;
  uint8_t test = 0, call = 0;
} g_auto;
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

void quit(int status) {
  g_answer.end();
  for (Call &c : g_calls) c.live.stop();
  remove_rcv_msg_queue(OWN);
  exit(status);
}

void send_event(uint8_t test, uint16_t event, const uint8_t *data, uint16_t length) {
  logf("tx test %u event %u length %u call %u", test, event, length, length > 0 ? data[length - 1] : 0);
  if (!standin_send_event(OWN, test, event, data, length)) logf("event %u not delivered", event);
}

void text_to(uint8_t *field, std::size_t size, const char *text) {
  std::size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  field[n] = 0;
}

// ---- the reports of one call

void connect(uint8_t index) {
  Call &c = g_calls[index];
  uint8_t progress[2] = {1, index};
  send_event(c.test, EV_PROGRESS, progress, sizeof progress);
  uint8_t connected[126] = {};
  text_to(connected, 50, c.to);
  connected[60] = g_script.call_id;
  text_to(connected + 61, 50, c.from);
  connected[125] = index;
  send_event(c.test, EV_CONNECTED, connected, sizeof connected);
  uint8_t codec[5] = {0, g_script.codec, 0, 0, index};
  put_be16(codec + 2, g_script.codec_param);
  send_event(c.test, EV_CODEC, codec, sizeof codec);
  uint8_t remote[299] = {};
  const std::string &addr = c.live.running() ? c.live.remote_address() : g_script.remote;
  text_to(remote, 50, addr.c_str());
  text_to(remote + 52, 50, addr.c_str());
  put_be16(remote + 50, c.live.running() ? c.live.remote_port() : g_script.port1);
  put_be16(remote + 102, g_script.port2);
  remote[104] = 0;
  remote[297] = addr.find(':') != std::string::npos ? 1 : 0;
  remote[298] = index;
  send_event(c.test, EV_REMOTE, remote, sizeof remote);
  c.connected = true;
  c.connect_us = 0;
  c.next_us = standin_now_us() + int64_t(g_script.interval_ms) * 1000;
  if (g_script.multi && g_script.hangup_cause[index] >= 0) {
    c.hangup_us = standin_now_us() + int64_t(g_script.connect_delay_ms) * 1000;
  }
}

// The multi-call script: the connect of a started or accepted call, a delay from now.
void connect_later(uint8_t index) {
  g_calls[index].connect_us = standin_now_us() + int64_t(g_script.connect_delay_ms) * 1000 + 1;
}

// The multi-call script: an incoming-call request as a peer sends it (test type 12).
void request_incoming(uint16_t id) {
  uint8_t b[11] = {};
  put_be32(b, 12);
  put_be32(b + 4, 0);
  put_be16(b + 8, id);
  b[10] = OWN;
  send_event(0, 0, b, sizeof b);
}

void hang_up(uint8_t index, uint8_t cause) {
  Call &c = g_calls[index];
  c.live.stop();
  if (index == g_answer_call) {
    // Ended here: the caller gets the BYE (or the refusal while not answered).
    g_answer.end();
    g_answer_call = 0xFF;
  }
  uint8_t body[66] = {};
  body[0] = cause;
  body[65] = index;
  send_event(c.test, EV_HUNG_UP, body, sizeof body);
  c = Call{};
}

// One interval's values: scripted, or measured on the live call's RTP stream.
struct Interval {
  uint16_t received;
  uint32_t lost, discarded, jitter;
  uint16_t rtcp_loss, rtt, rtcp_jitter;
};

void report(uint8_t index) {
  Call &c = g_calls[index];
  Interval v{g_script.received, g_script.lost, g_script.discarded, g_script.jitter,
             g_script.rtcp_loss, g_script.rtt, g_script.rtcp_jitter};
  if (c.live.running()) {
    const LiveInterval m = c.live.interval();
    const uint16_t rtt = m.rtcp_rtt_ms != 0xFFFF ? m.rtcp_rtt_ms : m.rtt_ms;
    v = {m.received, m.lost, 0, m.jitter_ms, m.loss_rate, rtt, static_cast<uint16_t>(std::min<uint32_t>(m.jitter_ms, 0xFFFE))};
    logf("live call %u: received %u lost %u jitter %u ms rtt %u ms (rtcp %u, rtp %u) loss rate %u", index, m.received,
         m.lost, m.jitter_ms, rtt, m.rtcp_rtt_ms, m.rtt_ms, m.loss_rate);
  }
  c.packets += v.received;
  c.cum_lost += v.lost;
  c.seq = static_cast<uint16_t>(c.seq + v.received + v.lost);
  uint8_t rtp[40] = {};
  rtp[4] = g_script.codec;
  put_be32(rtp + 5, c.packets);
  put_be32(rtp + 9, c.packets);
  put_be32(rtp + 33, c.packets);
  rtp[39] = index;
  send_event(c.test, EV_RTP, rtp, sizeof rtp);
  uint8_t mos[35] = {};
  put_be32(mos + 12, v.lost);
  put_be32(mos + 16, v.lost + v.discarded);
  put_be16(mos + 24, v.received);
  put_be32(mos + 26, v.jitter);
  put_be16(mos + 30, c.seq);
  put_be16(mos + 32, g_script.delay);
  mos[34] = index;
  send_event(c.test, EV_MOS, mos, sizeof mos);
  uint8_t rtcp[31] = {};
  put_be16(rtcp + 0, v.rtcp_jitter);
  put_be16(rtcp + 2, v.rtcp_loss);
  put_be16(rtcp + 4, v.rtt);
  put_be32(rtcp + 18, c.cum_lost);
  rtcp[30] = index;
  send_event(c.test, EV_RTCP, rtcp, sizeof rtcp);
  uint8_t prio[10] = {};
  prio[3] = 1;
  prio[4] = g_script.vlan_prio;
  prio[7] = g_script.tos;
  prio[8] = c.intervals % 2 == 0 ? 1 : 0;
  prio[9] = index;
  send_event(c.test, EV_PRIORITY, prio, sizeof prio);
  ++c.intervals;
  if (g_script.codec_change != 0 && c.intervals == g_script.codec_change_at) {
    uint8_t codec[5] = {0, g_script.codec, 0, 0, index};
    put_be16(codec + 2, g_script.codec_change);
    send_event(c.test, EV_CODEC, codec, sizeof codec);
  }
  if (g_script.reports != 0 && c.intervals >= g_script.reports) {
    hang_up(index, g_script.cause);
    return;
  }
  c.next_us += int64_t(g_script.interval_ms) * 1000;
}

// ---- what the tests send

void start_call(uint8_t test, const uint8_t *body, uint16_t length) {
  if (length < 287) {
    logf("call start of %u bytes: dropped", length);
    return;
  }
  const uint8_t index = body[284];
  if (index >= NOF_CALLS) {
    logf("call start for call %u: dropped", index);
    return;
  }
  Call &c = g_calls[index];
  if (c.active) hang_up(index, 0);
  c.active = true;
  c.test = test;
  memcpy(c.to, body, 50);
  c.to[50] = 0;
  memcpy(c.from, body + 52, 80);
  c.from[80] = 0;
  logf("call %u to \"%s\" from \"%s\"", index, c.to, c.from);
  if (g_script.multi) {
    ++g_call_starts;
    connect_later(index);
    for (unsigned i = 0; i < g_script.nof_incoming; ++i) {
      if (g_script.incoming_at[i].after == g_call_starts) request_incoming(g_script.incoming_at[i].id);
    }
    return;
  }
  if (g_script.live && !c.live.start(g_script.live_options, c.to, c.from, index)) {
    logf("live call %u could not be placed", index);
    hang_up(index, 17);
    return;
  }
  connect(index);
}

void announce(uint8_t test, uint8_t index) {
  Call &c = g_calls[index];
  c = Call{};
  c.active = true;
  c.announced = true;
  c.test = test;
  snprintf(c.from, sizeof c.from, "%s", g_script.caller.c_str());
  std::string callee = "sip:tester@near.test";
  if (g_script.listen && g_answer.offered() && g_answer_call == 0xFF) {
    // The live INVITE's parties.
    snprintf(c.from, sizeof c.from, "%s", g_answer.caller().c_str());
    callee = g_answer.callee();
    g_answer_call = index;
  }
  uint8_t body[102] = {};
  text_to(body, 50, c.from);
  body[50] = 0;
  text_to(body + 51, 50, callee.c_str());
  body[101] = index;
  send_event(test, EV_INCOMING, body, sizeof body);
}

void take_call(uint8_t index) {
  if (index >= NOF_CALLS || !g_calls[index].active || g_calls[index].connected) {
    logf("no announced call %u to take", index);
    return;
  }
  if (index == g_answer_call) {
    Call &c = g_calls[index];
    uint16_t rtp_port = 0;
    if (!c.live.stream_to(g_script.live_options, g_answer.media_address(), g_answer.media_port(), index, &rtp_port) ||
        !g_answer.answer(rtp_port)) {
      logf("live incoming call %u could not be answered", index);
      hang_up(index, 17);
      return;
    }
    logf("answered live call %u from \"%s\" with RTP %s:%u to %s:%u", index, c.from,
         g_script.live_options.local.c_str(), rtp_port, g_answer.media_address().c_str(), g_answer.media_port());
  }
  connect(index);
}

// The armed auto test takes a live INVITE that is offered and not yet given to a call.
void auto_take_offered() {
  if (!g_auto.armed || !g_answer.offered() || g_answer_call != 0xFF) return;
  g_auto.armed = false;
  announce(g_auto.test, g_auto.call);
  take_call(g_auto.call);
}

void test_event(const LX_MSG_TYPE *m) {
  const uint16_t length = msg_body_length(m);
  const uint8_t test = m->tCtrl.bTestId;
  const uint8_t *b = msg_bytes(m) + BODY_AT;
  if (length < 2) return;
  const uint16_t event = get_be16(m->abBody);
  const uint16_t n = static_cast<uint16_t>(length - 2);
  logf("rx test %u event %u length %u", test, event, n);
  switch (event) {
    case EV_START:
      start_call(test, b, n);
      break;
    case EV_TAKE:
      if (n >= 3 && g_script.multi) {
        logf("take request %u as call %u", get_be16(b), b[2]);
        if (b[2] < NOF_CALLS) announce(test, b[2]);
      } else if (n >= 3 && g_script.request_id >= 0 && get_be16(b) == g_script.request_id && b[2] < NOF_CALLS &&
                 !g_calls[b[2]].active) {
        announce(test, b[2]);
      } else if (n >= 3) {
        take_call(b[2]);
      }
      break;
    case EV_STOP:
    case EV_ABORT: {
      const uint8_t index = event == EV_STOP ? (n >= 65 ? b[64] : 0xFF) : (n >= 1 ? b[0] : 0xFF);
      if (index < NOF_CALLS && g_calls[index].active) {
        hang_up(index, 0);
      } else {
        logf("no call %u to end", index);
      }
      break;
    }
    case EV_FEEDBACK:
      if (n >= 12) {
        logf("feedback call %u fraction %u jitter %u cumulative lost %u sequence %u", b[11], b[0], get_be32(b + 1),
             get_be32(b + 5), get_be16(b + 9));
      }
      break;
    case EV_AUTO:
      if (n >= 2) {
        logf("auto test setting %u call %u", b[0], b[1]);
        if (g_script.listen && g_script.auto_answer && b[1] < NOF_CALLS) {
          g_auto = {true, test, b[1]};
          auto_take_offered();
          break;
        }
        if (g_script.incoming && b[1] < NOF_CALLS) announce(test, b[1]);
        if (g_script.auto_answer && b[1] < NOF_CALLS) take_call(b[1]);
      }
      break;
    case EV_END:
      if (n >= 2) logf("end call %u", b[1]);
      break;
    case EV_REFUSE:
      if (n >= 2) logf("refused request %u", get_be16(b));
      break;
    default:
      logf("event %u ignored", event);
  }
}

void test_request(const LX_MSG_TYPE *m) {
  const uint16_t length = msg_body_length(m);
  if (length < 2 + 5) return;  // event, a byte, then the block from message byte 17
  const uint8_t event = m->abBody[0];
  const uint8_t *block = msg_bytes(m) + BODY_AT;
  logf("rx request %u: %u %u %u %u %u", event, block[0], block[1], block[2], block[3], block[4]);
  if (event == REQ_DTMF) {
    const uint8_t index = block[4];
    if (index >= NOF_CALLS || !g_calls[index].connected) return;
    uint8_t dtmf[66] = {};
    memcpy(dtmf, block + 1, 2);
    dtmf[65] = index;
    send_event(g_calls[index].test, EV_DTMF, dtmf, sizeof dtmf);
  } else if (event == REQ_ACCEPT && g_script.multi) {
    const uint8_t index = block[0];
    if (index < NOF_CALLS && g_calls[index].announced && !g_calls[index].connected) {
      connect_later(index);
    } else {
      logf("no announced call %u to accept", index);
    }
  } else if (event == REQ_ACCEPT) {
    take_call(block[0] == 101 ? 0 : block[0]);
  }
}

bool number(const char *s, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

bool options(int argc, char **argv) {
  Script &s = g_script;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    if (o == "--incoming") {
      s.incoming = true;
      continue;
    }
    if (o == "--auto-answer") {
      s.incoming = true;
      s.auto_answer = true;
      continue;
    }
    if (o == "--live") {
      s.live = true;
      continue;
    }
    if (o == "--multi") {
      s.multi = true;
      continue;
    }
    if (o == "--listen") {
      s.listen = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    unsigned long n = 0;
    const bool num = number(v, 0xFFFFFFFFUL, &n);
    auto u16 = [&](uint16_t *to) { return num && n <= 0xFFFF && ((*to = static_cast<uint16_t>(n)), true); };
    auto u8 = [&](uint8_t *to) { return num && n <= 0xFF && ((*to = static_cast<uint8_t>(n)), true); };
    auto u32 = [&](uint32_t *to) { return num && ((*to = static_cast<uint32_t>(n)), true); };
    bool ok = true;
    if (o == "--reports") ok = num && ((s.reports = static_cast<unsigned>(n)), true);
    else if (o == "--interval-ms") ok = num && n >= 10 && n <= 60000 && ((s.interval_ms = static_cast<unsigned>(n)), true);
    else if (o == "--cause") ok = u8(&s.cause);
    else if (o == "--request") ok = num && n <= 0xFFFF && ((s.request_id = static_cast<long>(n)), true);
    else if (o == "--call-id") ok = u8(&s.call_id);
    else if (o == "--codec") ok = u8(&s.codec);
    else if (o == "--codec-param") ok = u16(&s.codec_param);
    else if (o == "--codec-change") {
      unsigned p = 0, at = 0;
      ok = sscanf(v, "%u@%u", &p, &at) == 2 && p <= 0xFFFF && at > 0;
      s.codec_change = static_cast<uint16_t>(p);
      s.codec_change_at = at;
    } else if (o == "--ports") {
      unsigned a = 0, b = 0;
      ok = sscanf(v, "%u,%u", &a, &b) == 2 && a <= 0xFFFF && b <= 0xFFFF;
      s.port1 = static_cast<uint16_t>(a);
      s.port2 = static_cast<uint16_t>(b);
    } else if (o == "--remote") s.remote = std::string(v).substr(0, 49);
    else if (o == "--received") ok = u16(&s.received);
    else if (o == "--lost") ok = u32(&s.lost);
    else if (o == "--discarded") ok = u32(&s.discarded);
    else if (o == "--jitter") ok = u32(&s.jitter);
    else if (o == "--delay") ok = u16(&s.delay);
    else if (o == "--rtcp-loss") ok = u16(&s.rtcp_loss);
    else if (o == "--rtt") ok = u16(&s.rtt);
    else if (o == "--rtcp-jitter") ok = u16(&s.rtcp_jitter);
    else if (o == "--tos") ok = u8(&s.tos);
    else if (o == "--vlan-prio") ok = u8(&s.vlan_prio);
    else if (o == "--connect-delay-ms") ok = num && n <= 60000 && ((s.connect_delay_ms = static_cast<unsigned>(n)), true);
    else if (o == "--caller") s.caller = std::string(v).substr(0, 49);
    else if (o == "--incoming-at") {
      unsigned after = 0, id = 0;
      ok = s.nof_incoming < 8 && sscanf(v, "%u:%u", &after, &id) == 2 && id <= 0xFFFF;
      if (ok) s.incoming_at[s.nof_incoming++] = {after, static_cast<uint16_t>(id)};
    } else if (o == "--hangup") {
      unsigned index = 0, cause = 0;
      ok = sscanf(v, "%u:%u", &index, &cause) == 2 && index < NOF_CALLS && cause <= 0xFF;
      if (ok) s.hangup_cause[index] = static_cast<int>(cause);
    }
    else ok = live_option(&s.live_options, o, v);
    if (!ok) return false;
  }
  if (s.listen) return s.live && !s.live_options.local.empty();
  return !s.live || live_options_complete(s.live_options);
}

// What came on the SIP socket of the live incoming calls.
void sip_read() {
  for (;;) {
    const SipEvent e = g_answer.read();
    if (e == SipEvent::NONE) return;
    if (e == SipEvent::INVITE) {
      logf("INVITE from \"%s\" to \"%s\", media %s:%u", g_answer.caller().c_str(), g_answer.callee().c_str(),
           g_answer.media_address().c_str(), g_answer.media_port());
      g_request_pending = g_script.request_id >= 0;
      auto_take_offered();
    } else if (e == SipEvent::ACK) {
      logf("ACK of live call %u", g_answer_call);
    } else if (e == SipEvent::BYE) {
      logf("BYE of live call %u", g_answer_call);
      const uint8_t index = g_answer_call;
      g_answer_call = 0xFF;
      g_request_pending = false;
      if (index < NOF_CALLS && g_calls[index].active) hang_up(index, 0);
    }
  }
}

int64_t next_due() {
  int64_t due = -1;
  auto take = [&](int64_t at) {
    if (due < 0 || at < due) due = at;
  };
  for (const Call &c : g_calls) {
    if (c.connected) take(c.next_us);
    if (c.connect_us != 0) take(c.connect_us);
    if (c.hangup_us != 0) take(c.hangup_us);
  }
  return due;
}

}  // namespace

int main(int argc, char **argv) {
  if (!options(argc, argv)) {
    fprintf(stderr, "usage: voipengine [--reports N] [--interval-ms MS] [... see the source] [--incoming]\n"
                    "       voipengine --live %s [...]\n"
                    "       voipengine --live --listen --local ADDR [--uas-port PORT] [--request ID | --auto-answer] [...]\n",
            live_usage());
    return 2;
  }
  if (!sandbox_port_ready("voipengine")) return 1;
  g_log = standin_log_open("voipengine");
  standin_log_call("voipengine", argc, argv);

  const pid_t parent = getppid();
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  OwnProcessId = OWN;
  init_messages();
  create_rcv_msg_queue(OWN);
  if (g_script.listen && !g_answer.listen(g_script.live_options.local, g_script.live_options.uas_port)) {
    logf("no SIP socket on %s:%u", g_script.live_options.local.c_str(), g_script.live_options.uas_port);
    quit(1);
  }
  logf("ready");
  // The incoming call test asked for, again each 200 ms while test_ctrl's queue is not there yet;
  // with live incoming calls once an INVITE came.
  bool &request_pending = g_request_pending;
  request_pending = g_script.request_id >= 0 && !g_script.listen;
  int64_t request_at = 0;

  for (;;) {
    if (getppid() != parent) quit(0);
    if (g_script.listen) sip_read();
    const int64_t now = standin_now_us();
    if (request_pending && now >= request_at) {
      uint8_t request[11] = {};
      put_be32(request, 12);
      put_be16(request + 8, static_cast<uint16_t>(g_script.request_id));
      request[10] = OWN;
      request_pending = !standin_send_event(OWN, 0, 0, request, sizeof request);
      if (!request_pending) logf("requested incoming call test %ld", g_script.request_id);
      request_at = now + 200000;
    }
    const int64_t due = next_due();
    if (due >= 0 && due <= now) {
      for (uint8_t i = 0; i < NOF_CALLS; ++i) {
        Call &c = g_calls[i];
        if (c.connect_us != 0 && c.connect_us <= now) connect(i);
        if (c.hangup_us != 0 && c.hangup_us <= now) {
          hang_up(i, static_cast<uint8_t>(g_script.hangup_cause[i]));
          continue;
        }
        if (c.connected && c.next_us <= now) report(i);
      }
      continue;
    }
    int32_t wait_ms = due < 0 ? 1000 : static_cast<int32_t>((due - now) / 1000) + 1;
    if (request_pending) wait_ms = std::min<int32_t>(wait_ms, 200);
    // The live calls' streams: sent on time (a packet each 20 ms), echoes taken as they arrive.
    int32_t fds[3 + 2 * NOF_CALLS] = {g_term_pipe[0]};
    std::size_t n = 1;
    for (Call &c : g_calls) {
      c.live.poll();
      if (!c.live.running()) continue;
      fds[n++] = c.live.rtp_fd();
      fds[n++] = c.live.rtcp_fd();
      wait_ms = std::min<int32_t>(wait_ms, 2);
    }
    if (g_answer.fd() >= 0) fds[n++] = g_answer.fd();
    fds[n] = -1;
    LX_MSG_TYPE *m = nullptr;
    const int32_t r = rcv_msg_extended(OWN, &m, fds, wait_ms);
    if (r == 0 && m == nullptr) {
      logf("end on SIGTERM");
      quit(0);
    }
    if (m == nullptr) continue;
    if (msg_type(m) == MSG_CE_TEST_COMMON) {
      test_event(m);
    } else if (msg_type(m) == MSG_CE_TEST_REQ_COMMON) {
      test_request(m);
    } else {
      logf("message %u ignored", msg_type(m));
    }
    release_msg(&m);
  }
}
