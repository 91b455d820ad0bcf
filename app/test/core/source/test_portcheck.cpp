// The port check test (type 28): a configured list of ports tried against one destination (an
// address, or a host name resolved by dnslookup first) by the port check client, which the test
// starts under a control process and then drives over its queue (ext_pc_client) one port at a time.
// Every port result goes to the menu, and the client's finishing code becomes the end record.
#include "test/core/source/test_portcheck.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/root_path.h"
#include "common_lib/adt_ddllist.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

// CONNECTING and RUNNING share one handler, which tells them apart by reading the state id.
enum PORTCHECK_STATE_TYPE : uint32_t {
  PORTCHECK_STATE_IDLE = 0,
  PORTCHECK_STATE_DNSLOOKUP = 1,
  PORTCHECK_STATE_STARTING = 2,
  PORTCHECK_STATE_CONNECTING = 3,
  PORTCHECK_STATE_RUNNING = 4,
  PORTCHECK_STATE_STOPPING = 5,
};
constexpr uint32_t PORTCHECK_NOF_STATES = 6;

// Timers: the lookup, the client's start-up, the client's end after a stop request in CONNECTING or
// RUNNING (it was asked to finish), the client's end after SIGTERM.
constexpr uint16_t TIMER_LOOKUP = 2, TIMER_STARTUP = 3, TIMER_FINISH = 4, TIMER_END = 5;
// Seconds for the four timers listed above.
constexpr uint32_t LOOKUP_S = 15, STARTUP_S = 3, FINISH_S = 10, END_S = 10;

// End record errors. ERR_NONE (147) is set at the start, and run_finished replaces the error only
// while it is still 147, so an earlier failure keeps its code.
constexpr uint8_t ERR_NO_DESTINATION = 58, ERR_NONE = 147, ERR_STOPPED = 148, ERR_LOOKUP_SILENT = 149,
                  ERR_UNRESOLVED = 150, ERR_NOT_READY = 151, ERR_NOT_ENDED = 152, ERR_CLIENT_GONE = 158;
// Menu record ids: the result of one port, and the progress before each request.
constexpr uint8_t RECORD_RESULT = 156, RECORD_PROGRESS = 157;
constexpr uint8_t ENTRY_WAITING = 1, ENTRY_REQUESTED = 2;
// The offset of the port check profile index within the raw IP profile.
constexpr std::size_t PROFILE_INDEX_AT = 370;  // IP-profile byte: the port check profile
// Offsets within a port check profile. The destination takes bytes 0..71, with the port option at
// byte 71. The port list starts at 72 and the client block at 272 (91 bytes). TARGET_SIZE bytes of
// the destination overlay tDest, whose name field is 50 bytes.
constexpr std::size_t DEST_SIZE = 72, TARGET_SIZE = 71, BLOCK_AT = 272, BLOCK_SIZE = 91, LIST_AT = 72,
                      OPTION_AT = 71, NAME_SIZE = 50;
// Written into the parameters' port field for every run, whatever ports the list holds.
constexpr uint16_t CLIENT_PORT_VALUE = 443;

// An entry of the port list.
struct PORTCHECK_PORT_ENTRY_TYPE {
  be16 wPort;
  uint8_t bState;  // ENTRY_*
  // add_port sets both bytes to 2; they are sent with each port request unchanged.
  uint8_t abFixed[2];
  uint8_t bPortOption;
};
// Entries are pushed by size into the list, so the entry is exactly the 6 bytes that the list
// copies.
static_assert(sizeof(PORTCHECK_PORT_ENTRY_TYPE) == 6);

struct PORTCHECK_DATA_TYPE {
  uint8_t abDest[DEST_SIZE];              // profile bytes 0..71
  uint8_t abClientBlock[BLOCK_SIZE];      // profile bytes 272..362
  // One byte more than the list that is copied in, so the text stays terminated after the memset.
  char acPortList[TEST_PORTCHECK_LIST_SIZE + 1];
  TEST_IP_TARGET_TYPE tTarget;            // the connection target, the lookup name, the IP settings
  // The port of the last result, or -1 before any result.
  int32_t iLastPort;
  // dwAnswered counts results, and dwTotal counts every parsed port, including those the list
  // failed to store.
  uint32_t dwAnswered;
  uint32_t dwTotal;
};
// The extra alignof leaves room for the bytes that std::align may skip at the start of the area.
static_assert(sizeof(PORTCHECK_DATA_TYPE) + alignof(PORTCHECK_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

}  // namespace

// The client is stopped with SIGTERM.
const TEST_PROGRAM_ROW_TYPE tPortcheckProgram = {"source/test_portcheck",
                                                 "portcheck_start_portcheck_client_ctrl_process",
                                                 "portcheck_client_ctrl_process",
                                                 "portcheck_start_portcheck_client_process",
                                                 162,
                                                 163,
                                                 164,
                                                 0,
                                                 SIGTERM,
                                                 nullptr,
                                                 0,
                                                 nullptr,
                                                 1};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
// The port lists of the instances: kept beside the type areas, so that a list is never lost with an
// area that is cleared (the next check of the instance frees it at the latest).
ADT_DDLLIST_TYPE *a1ptPortLists[TEST_NOF_INSTANCES];

// The area holds the data at its first suitably aligned byte.
PORTCHECK_DATA_TYPE &data(TEST_CTX_TYPE &ctx) {
  // std::align moves the pointer to the first suitably aligned address. The static_assert above
  // keeps that address inside the area.
  void *at = inst(ctx).abTypeArea;
  std::size_t space = TEST_TYPE_AREA_SIZE;
  return *static_cast<PORTCHECK_DATA_TYPE *>(std::align(alignof(PORTCHECK_DATA_TYPE), sizeof(PORTCHECK_DATA_TYPE), at, space));
}
// The list of an instance is found by its test id modulo the instance count.
ADT_DDLLIST_TYPE **ports(TEST_CTX_TYPE &ctx) { return &a1ptPortLists[inst(ctx).bTestId % TEST_NOF_INSTANCES]; }
// (Asked without the list's own warnings about an empty list.)
bool ports_left(TEST_CTX_TYPE &ctx) { return adt_ddllist_liststate(ports(ctx)) == ADT_DDLLIST_LISTSTATE_HASELEMENTS; }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

// Prefixes the test id and the calling function; a variable ctx must be in scope where the macro
// is used.
#define PORTCHECK_LOG(text, ...) TEST_LOG("TEST %d %s: " text, inst(ctx).bTestId, __func__ __VA_OPT__(, ) __VA_ARGS__)

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      PORTCHECK_LOG("unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      PORTCHECK_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_CC_TEST_COMMON:
      PORTCHECK_LOG("unhandled MSG_CC_TEST_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      PORTCHECK_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      PORTCHECK_LOG("unhandled message: %d", test_msg_type(ctx));
  }
}

// ---- the port list ----

// Decimal after leading blanks up to the first other character, taken up to 65535.
uint32_t port_number(const char *p, const char *end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Digits stop at the first other character; no digits at all give port 0.
  uint32_t n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    // Clamping keeps the value bounded: "70000" ends as 65535, and so does any longer number.
    if (n > 0xFFFF) n = 0xFFFF;
  }
  return n;
}

// State of one parse: the callback and its user pointer, the ports taken so far, and whether the
// limit cut the list.
struct PARSE_TYPE {
  void (*fpAdd)(void *, uint16_t);
  void *pvUser;
  uint32_t dwTaken;
  bool boCut;
};

void take_port(PARSE_TYPE &p, uint32_t port) {
  // Once TEST_PORTCHECK_MAX_PORTS ports are taken, each further port only sets boCut and is
  // dropped.
  if (p.dwTaken >= TEST_PORTCHECK_MAX_PORTS) {
    p.boCut = true;
    return;
  }
  ++p.dwTaken;
  p.fpAdd(p.pvUser, static_cast<uint16_t>(port));
}

void parse_piece(PARSE_TYPE &p, const char *piece, const char *end) {
  // An empty piece, as between ",,", adds nothing.
  if (piece == end) return;
  // A piece without a dash is one port. Text without digits, such as "abc", still adds port 0.
  if (memchr(piece, '-', static_cast<std::size_t>(end - piece)) == nullptr) {
    take_port(p, port_number(piece, end));
    return;
  }
  // A range: its first two non-empty parts between dashes.
  uint32_t bounds[2] = {};
  unsigned found = 0;
  // The first two non-empty parts are the bounds, so "20-25" and "-20--25" both give 20 and 25. A
  // third part is ignored.
  for (const char *part = piece; part <= end && found < 2;) {
    const char *dash = static_cast<const char *>(memchr(part, '-', static_cast<std::size_t>(end - part)));
    const char *part_end = dash != nullptr ? dash : end;
    if (part_end != part) bounds[found++] = port_number(part, part_end);
    if (dash == nullptr) break;
    part = dash + 1;
  }
  // A range with only one bound, such as "20-", adds nothing.
  if (found < 2) return;
  // "20-25" adds six ports; a reversed range such as "25-20" adds none. The loop stops as soon as
  // the limit cuts.
  for (uint32_t port = bounds[0]; port <= bounds[1] && !p.boCut; ++port) take_port(p, port);
}

// ---- the end ----

void free_ports(TEST_CTX_TYPE &ctx) {
  // Frees only an existing list, so a repeated end or a start without a list is harmless.
  if (*ports(ctx) != nullptr) adt_ddllist_free(ports(ctx));
}

void end_test(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  // The list goes before the end record, so an ended instance holds no list.
  free_ports(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, PORTCHECK_STATE_IDLE);
}

void fail(TEST_CTX_TYPE &ctx, uint8_t error) {
  end_record(ctx).bError = error;
  end_record(ctx).bResult = 0;
  // Every failure also marks the run as not exited normally.
  end_record(ctx).boNormalExited = 0;
}

// SIGTERM to the client and its guard; a client whose start was not reported yet gets them with
// the report; with no client running the test ends at once.
void stop_client(TEST_CTX_TYPE &ctx) {
  // Nothing runs to wait for, so the test ends at once.
  if (!program_running(&inst(ctx).tProgram)) {
    end_test(ctx);
    return;
  }
  test_program_stop(ctx, &tPortcheckProgram);
  // The client gets END_S = 10 s to end after SIGTERM before portcheck_state_stopping kills it.
  start_test_ctrl_timer(ctx, TIMER_END, END_S);
  go(ctx, PORTCHECK_STATE_STOPPING);
}

// ---- the client ----

void portcheck_start_portcheck_client_ctrl_process(TEST_CTX_TYPE &ctx) {
  char index[8], path[256];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  // The rooted path of the client, or an empty path when root_path fails; argv[0] keeps the plain
  // path.
  if (root_path(path, sizeof path, "/usr/sbin/pc_client") != 0) path[0] = '\0';
  const char *argv[] = {"/usr/sbin/pc_client", "--testid", index, nullptr};
  test_program_start(ctx, &tPortcheckProgram, argv, 0, nullptr, path);
}

void start_client(TEST_CTX_TYPE &ctx) {
  // The client has STARTUP_S = 3 s to report READY.
  start_test_ctrl_timer(ctx, TIMER_STARTUP, STARTUP_S);
  portcheck_start_portcheck_client_ctrl_process(ctx);
  go(ctx, PORTCHECK_STATE_STARTING);
}

void send_parameters(TEST_CTX_TYPE &ctx) {
  const PORTCHECK_DATA_TYPE &d = data(ctx);
  uint8_t p[TEST_PORTCHECK_PARAMETERS_SIZE] = {};
  // The target's first 71 bytes lead the parameters, and the rest stays zero unless filled below.
  memcpy(p, &d.tTarget.tDest, TARGET_SIZE);
  if (d.abDest[0] == TEST_DEST_NAME) {
    memcpy(p + TEST_PORTCHECK_PARAM_NAME_AT, d.tTarget.tDest.acName, NAME_SIZE);
    // A host name is copied too and cut at byte 49, so a full 50-byte name stays terminated.
    p[TEST_PORTCHECK_PARAM_NAME_AT + NAME_SIZE - 1] = 0;
  }
  memcpy(p + TEST_PORTCHECK_PARAM_BLOCK_AT, d.abClientBlock, BLOCK_SIZE);
  put_be16(p + TEST_PORTCHECK_PARAM_PORT_AT, CLIENT_PORT_VALUE);
  send_msg_ce_test_with_union(ctx, IPC_EXT_PC_CLIENT, TEST_PORTCHECK_EV_PARAMETERS, p, sizeof p);
}

void send_finish(TEST_CTX_TYPE &ctx) {
  const uint8_t zero = 0;
  send_msg_ce_test_with_union(ctx, IPC_EXT_PC_CLIENT, TEST_PORTCHECK_EV_FINISH, &zero, 1);
}

uint8_t percentage(TEST_CTX_TYPE &ctx) {
  const PORTCHECK_DATA_TYPE &d = data(ctx);
  // Whole percent, rounded down: 3 of 8 answered gives 37. With no ports it is 0.
  return d.dwTotal == 0 ? 0 : static_cast<uint8_t>(d.dwAnswered * 100 / d.dwTotal);
}

void send_progress(TEST_CTX_TYPE &ctx, uint16_t port) {
  // Little-endian port, answered and total, each cut to 16 bits, then the percentage.
  uint8_t r[7];
  put_le16(r, port);
  put_le16(r + 2, static_cast<uint16_t>(data(ctx).dwAnswered));
  put_le16(r + 4, static_cast<uint16_t>(data(ctx).dwTotal));
  r[6] = percentage(ctx);
  send_msg_mc_test_with_union(ctx, RECORD_PROGRESS, r, sizeof r);
}

// The next port to the client, or, with the list done, the request to finish.
void portcheck_test_next_port(TEST_CTX_TYPE &ctx) {
  PORTCHECK_DATA_TYPE &d = data(ctx);
  if (!ports_left(ctx)) {
    // With the list done, the progress record names the last port answered; an iLastPort of -1
    // goes out as 65535.
    send_progress(ctx, static_cast<uint16_t>(d.iLastPort));
    send_finish(ctx);
    return;
  }
  // The request always takes the list's first entry; the result handler deletes that entry, so the
  // next call reaches the next port.
  if (adt_ddllist_first(ports(ctx)) != ADT_DDLLIST_OK) {
    PORTCHECK_LOG("Failed to set list to first element");
    return;
  }
  auto *e = static_cast<PORTCHECK_PORT_ENTRY_TYPE *>(adt_ddllist_value(ports(ctx)));
  if (e == nullptr) {
    PORTCHECK_LOG("Failed to get current element");
    return;
  }
  send_progress(ctx, e->wPort.get());
  e->bState = ENTRY_REQUESTED;
  // The port is big-endian, followed by the two fixed bytes and the option.
  uint8_t request[5];
  put_be16(request, e->wPort.get());
  request[2] = e->abFixed[0];
  request[3] = e->abFixed[1];
  request[4] = e->bPortOption;
  send_msg_ce_test_with_union(ctx, IPC_EXT_PC_CLIENT, TEST_PORTCHECK_EV_PORT, request, sizeof request);
  go(ctx, PORTCHECK_STATE_RUNNING);
}

// Event 265.
void portcheck_handle_port_result(TEST_CTX_TYPE &ctx) {
  if (!test_ce_long_enough(ctx, TEST_PORTCHECK_RESULT_BODY)) return;
  PORTCHECK_DATA_TYPE &d = data(ctx);
  // Deletes the front entry, the one that was requested. A missing entry is logged, but the result
  // is still counted and sent.
  if (ports_left(ctx) && adt_ddllist_first(ports(ctx)) == ADT_DDLLIST_OK) {
    adt_ddllist_delete(ports(ctx));
  } else {
    PORTCHECK_LOG("one port ready, but element missing!");
  }
  ++d.dwAnswered;
  // The port reported comes from the event itself, not from the deleted entry.
  const uint16_t port = get_be16(bytes(ctx) + TEST_CE_DATA_AT);
  d.iLastPort = port;
  uint8_t r[11];
  put_le16(r, port);
  put_le16(r + 2, static_cast<uint16_t>(d.dwAnswered));
  put_le16(r + 4, static_cast<uint16_t>(d.dwTotal));
  // Four bytes from message byte 23 pass to the record unchanged.
  memcpy(r + 6, bytes(ctx) + 23, 4);
  r[10] = percentage(ctx);
  send_msg_mc_test_with_union(ctx, RECORD_RESULT, r, sizeof r);
  portcheck_test_next_port(ctx);
}

// Event 263: the client's code (unless the test already has its error), then the client's end.
void run_finished(TEST_CTX_TYPE &ctx) {
  // 3 = 2 + the code byte.
  if (!test_ce_long_enough(ctx, 3)) return;
  const uint8_t code = bytes(ctx)[TEST_CE_DATA_AT];
  // Codes 0..6 map to errors, with 0 to 147 (none); any code from 7 upwards gives ERR_CLIENT_GONE.
  static constexpr uint8_t map[7] = {147, 153, 153, 154, 155, 157, 156};
  if (end_record(ctx).bError == ERR_NONE) end_record(ctx).bError = code < sizeof map ? map[code] : ERR_CLIENT_GONE;
  // Finishing before any port was requested makes the run fail, whatever the code maps to.
  if (state(ctx) == PORTCHECK_STATE_CONNECTING) {
    end_record(ctx).bResult = 0;
    end_record(ctx).boNormalExited = 0;
  }
  stop_client(ctx);
}

// Event 4.
void client_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // An end report of another program changes nothing in this test.
  if (!test_program_ended(ctx, &status)) {
    PORTCHECK_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  // The exit status is kept only for a normal exit; a client killed by a signal leaves it as it
  // was.
  e.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (WIFEXITED(status)) e.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  // The next run opens the client's queue anew.
  close_snd_msg_queue(IPC_EXT_PC_CLIENT);
  // An end in any state other than STOPPING means the client left unasked.
  if (state(ctx) != PORTCHECK_STATE_STOPPING) fail(ctx, ERR_CLIENT_GONE);
  end_test(ctx);
}

void client_started(TEST_CTX_TYPE &ctx) {
  if (!test_program_started(ctx)) PORTCHECK_LOG("start report of a program that is not the test's, ignored");
}

// ---- the start ----

void add_port(void *user, uint16_t port) {
  // The user pointer is the context passed to test_portcheck_parse_ports by portcheck_start.
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);
  PORTCHECK_DATA_TYPE &d = data(ctx);
  // Counts the port before the push, so a failed push still raises the total.
  ++d.dwTotal;
  PORTCHECK_PORT_ENTRY_TYPE e{};
  e.wPort.set(port);
  e.bState = ENTRY_WAITING;
  e.abFixed[0] = e.abFixed[1] = 2;
  // Every entry takes the same option byte from the destination.
  e.bPortOption = d.abDest[OPTION_AT];
  const int32_t r = adt_ddllist_push(ports(ctx), &e, sizeof e);
  if (r != ADT_DDLLIST_OK) PORTCHECK_LOG("Failed to add element to the list: %d", r);
}

bool destination_missing(TEST_CTX_TYPE &ctx) {
  const TEST_IP_DEST_TYPE &t = data(ctx).tTarget.tDest;
  switch (t.bKind) {
    case TEST_DEST_IPV4:
      return !ip_address_is_valid(&t.tIpv4);
    case TEST_DEST_IPV6:
      return !ipv6_address_is_valid(&t.tIpv6);
    case TEST_DEST_NAME:
      // A name cannot be judged yet; the lookup decides later.
      return false;
    default:
      PORTCHECK_LOG("destination kind %d unknown", t.bKind);
      return true;
  }
}

void portcheck_start(TEST_CTX_TYPE &ctx) {
  // Frees a list left from an earlier run before the area is zeroed.
  free_ports(ctx);
  PORTCHECK_DATA_TYPE &d = data(ctx);
  memset(&d, 0, sizeof d);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  constexpr std::size_t nof_profiles = sizeof conf.a1tPortCheckProfile / sizeof conf.a1tPortCheckProfile[0];
  // Without an IP profile the index is 0xFF, which is out of range.
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[PROFILE_INDEX_AT] : 0xFF;
  // An index out of range leaves the data zeroed, so the empty port list below ends the test with
  // error 58.
  if (index < nof_profiles) {
    const uint8_t *profile = conf.a1tPortCheckProfile[index];
    memcpy(d.abDest, profile, DEST_SIZE);
    memcpy(d.abClientBlock, profile + BLOCK_AT, BLOCK_SIZE);
    memcpy(d.acPortList, profile + LIST_AT, TEST_PORTCHECK_LIST_SIZE);
  } else {
    PORTCHECK_LOG("no port check profile %d", index);
  }
  TEST_IP_TARGET_TYPE &t = d.tTarget;
  // The target is overlaid from the destination bytes, and the lookup name is terminated at byte
  // 50.
  memcpy(&t.tDest, d.abDest, TARGET_SIZE);
  memcpy(t.acLookupName, t.tDest.acName, NAME_SIZE);
  t.acLookupName[NAME_SIZE] = '\0';
  t.bIpVersion = conf.tIpVersionTest[0];
  t.bIpMode = TEST_IP_MODE_NONE;
  adt_ddllist_new(ports(ctx));
  bool cut = false;
  // Fills the per-instance list through add_port, which also counts dwTotal.
  test_portcheck_parse_ports(d.acPortList, TEST_PORTCHECK_LIST_SIZE, add_port, &ctx, &cut);
  if (cut) PORTCHECK_LOG("more than %u ports in the list, the rest left out", TEST_PORTCHECK_MAX_PORTS);
  d.iLastPort = -1;
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  // The run starts as a success with no error; fail() and run_finished lower this later.
  e.bError = ERR_NONE;
  e.bResult = 1;
  // Without a port or a usable destination the test ends before any lookup or client starts.
  if (!ports_left(ctx) || destination_missing(ctx)) {
    PORTCHECK_LOG("no port or no destination to check");
    fail(ctx, ERR_NO_DESTINATION);
    end_test(ctx);
    return;
  }
  if (t.tDest.bKind == TEST_DEST_NAME) {
    start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
    const uint8_t negotiated = inst(ctx).tServiceInfoA.bIpVersion;
    // The lookup flag is 1 only when service A's version field is 3 or 4.
    test_ip_target_lookup_start(ctx, &t, negotiated == 3 || negotiated == 4 ? 1 : 0);
    go(ctx, PORTCHECK_STATE_DNSLOOKUP);
    return;
  }
  // An address destination's kind serves as the IP mode directly.
  t.bIpMode = t.tDest.bKind;
  test_ip_target_send_ip_mode(ctx, &t);
  start_client(ctx);
}

// A stop request or a failure of the service: error 148; a client that runs the ports is asked to
// finish (its guard stops it when it does not), otherwise the client is stopped.
void stop_request(TEST_CTX_TYPE &ctx) {
  fail(ctx, ERR_STOPPED);
  const uint32_t s = state(ctx);
  // A connected client is asked to finish and gets FINISH_S; the finish timer's expiry in the
  // connected handler then stops it.
  if (s == PORTCHECK_STATE_CONNECTING || s == PORTCHECK_STATE_RUNNING) {
    send_finish(ctx);
    start_test_ctrl_timer(ctx, TIMER_FINISH, FINISH_S);
    return;
  }
  // Already stopping: the signal is repeated, and with no client left the test ends now.
  if (s == PORTCHECK_STATE_STOPPING) {
    test_program_stop(ctx, &tPortcheckProgram);
    if (!program_running(&inst(ctx).tProgram)) end_test(ctx);
    return;
  }
  // Before any client, or during the lookup, the timer is dropped and stop_client ends the test
  // when nothing runs.
  stop_test_ctrl_timer(ctx);
  stop_client(ctx);
}

// ---- the states ----

void portcheck_state_idle(TEST_CTX_TYPE &ctx) {
  if (test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    portcheck_start(ctx);
  } else {
    PORTCHECK_LOG("message %d (event %d) while no check runs, ignored", test_msg_type(ctx), msg(ctx)->abBody[0]);
  }
}

void portcheck_state_dnslookup(TEST_CTX_TYPE &ctx) {
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_RESULT) {
    // The lookup result helper decides among three outcomes.
    switch (test_ip_target_lookup_result(ctx, &data(ctx).tTarget)) {
      case TEST_LOOKUP_DROPPED:
        // An answer too short to be read: the lookup's guard still runs and ends the test when
        // no answer follows.
        return;
      case TEST_LOOKUP_CHOSEN:
        stop_test_ctrl_timer(ctx);
        // The client connects to the address found.
        data(ctx).tTarget.tDest.bKind = data(ctx).tTarget.bIpMode;
        // The address found replaces the name as the kind the client connects to.
        start_client(ctx);
        return;
      case TEST_LOOKUP_NO_ADDRESS:
        stop_test_ctrl_timer(ctx);
        fail(ctx, ERR_UNRESOLVED);
        // An unresolved name counts as a normal exit, with error 150 and detail 1.
        end_record(ctx).boNormalExited = 1;
        inst(ctx).bErrorDetail = 1;
        end_test(ctx);
        return;
    }
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    // No client runs during the lookup, so stop_client ends the test at once.
    fail(ctx, ERR_LOOKUP_SILENT);
    stop_client(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_request(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void portcheck_state_starting(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      client_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      client_ended(ctx);
      return;
    case TEST_PORTCHECK_EV_READY:
      stop_test_ctrl_timer(ctx);
      // READY stops the startup timer, and the parameters go to the client before CONNECTING.
      send_parameters(ctx);
      go(ctx, PORTCHECK_STATE_CONNECTING);
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_STARTUP)) {
    // The client never reported READY within 3 s.
    fail(ctx, ERR_NOT_READY);
    stop_client(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_request(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

// CONNECTING and RUNNING.
void portcheck_state_connected(TEST_CTX_TYPE &ctx) {
  // The state is read before dispatch, because the handlers called below may change it.
  const uint32_t s = state(ctx);
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      client_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      client_ended(ctx);
      return;
    case TEST_PORTCHECK_EV_CONNECTED:
      // CONNECTED starts the first port only in CONNECTING; in RUNNING it falls through and is
      // logged.
      if (s == PORTCHECK_STATE_CONNECTING) {
        portcheck_test_next_port(ctx);
        return;
      }
      break;
    case TEST_PORTCHECK_EV_RESULT:
      // A result in CONNECTING falls through and is logged.
      if (s == PORTCHECK_STATE_RUNNING) {
        portcheck_handle_port_result(ctx);
        return;
      }
      break;
    case TEST_PORTCHECK_EV_FINISHED:
      run_finished(ctx);
      return;
    default:
      break;
  }
  // TIMER_FINISH runs only after stop_request asked the client to finish.
  if (test_timer_expired(ctx, TIMER_FINISH)) {
    PORTCHECK_LOG("the client did not finish within %u s of the stop, stopped", FINISH_S);
    stop_client(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_request(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void portcheck_state_stopping(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      client_started(ctx);
      // A start report that arrives while stopping gets the stop signal now, with a fresh end
      // timer.
      if (test_program_stop(ctx, &tPortcheckProgram)) start_test_ctrl_timer(ctx, TIMER_END, END_S);
      return;
    case TEST_CE_EV_TERMINATED:
      client_ended(ctx);
      return;
    // Client reports after the stop are dropped.
    case TEST_PORTCHECK_EV_READY:
    case TEST_PORTCHECK_EV_CONNECTED:
    case TEST_PORTCHECK_EV_RESULT:
    case TEST_PORTCHECK_EV_FINISHED:
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_END)) {
    // The client is not waited for any longer; it does not outlive the test.
    program_kill(&inst(ctx).tProgram);
    close_snd_msg_queue(IPC_EXT_PC_CLIENT);
    fail(ctx, ERR_NOT_ENDED);
    end_test(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_request(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tPortcheckStates[PORTCHECK_NOF_STATES] = {
    {PORTCHECK_STATE_IDLE, "PORTCHECK_STATE_IDLE", nullptr, LINE_STATE_THUNK<portcheck_state_idle>::run},
    {PORTCHECK_STATE_DNSLOOKUP, "PORTCHECK_STATE_DNSLOOKUP", nullptr, LINE_STATE_THUNK<portcheck_state_dnslookup>::run},
    {PORTCHECK_STATE_STARTING, "PORTCHECK_STATE_STARTING", nullptr, LINE_STATE_THUNK<portcheck_state_starting>::run},
    {PORTCHECK_STATE_CONNECTING, "PORTCHECK_STATE_CONNECTING", nullptr,
     LINE_STATE_THUNK<portcheck_state_connected>::run},
    {PORTCHECK_STATE_RUNNING, "PORTCHECK_STATE_RUNNING", nullptr, LINE_STATE_THUNK<portcheck_state_connected>::run},
    {PORTCHECK_STATE_STOPPING, "PORTCHECK_STATE_STOPPING", nullptr, LINE_STATE_THUNK<portcheck_state_stopping>::run},
};

}  // namespace

uint32_t test_portcheck_parse_ports(const char *text, std::size_t size, void (*add)(void *user, uint16_t port),
                                    void *user, bool *cut) {
  PARSE_TYPE p{add, user, 0, false};
  // The text ends at its first NUL or at the smaller of size and the list size.
  const std::size_t length = strnlen(text, size < TEST_PORTCHECK_LIST_SIZE ? size : TEST_PORTCHECK_LIST_SIZE);
  const char *end = text + length;
  // Without a comma the whole text is one piece.
  if (memchr(text, ',', length) == nullptr) {
    parse_piece(p, text, end);
  } else {
    // The loop splits at commas and stops once the limit cuts, leaving the rest of the text
    // unread.
    for (const char *piece = text; piece <= end && !p.boCut;) {
      const char *comma = static_cast<const char *>(memchr(piece, ',', static_cast<std::size_t>(end - piece)));
      const char *piece_end = comma != nullptr ? comma : end;
      parse_piece(p, piece, piece_end);
      if (comma == nullptr) break;
      piece = comma + 1;
    }
  }
  // cut is optional; a null pointer skips it.
  if (cut != nullptr) *cut = p.boCut;
  // Returns the number of ports taken, at most TEST_PORTCHECK_MAX_PORTS.
  return p.dwTaken;
}

void reg_portcheck_state_machine(TEST_CTX_TYPE &ctx) {
  // Builds the instance's type machine from the six-state table, keyed by its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tPortcheckStates, PORTCHECK_NOF_STATES, inst(ctx).bTestId);
}
