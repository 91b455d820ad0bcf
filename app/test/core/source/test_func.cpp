// What every test type uses to talk to the rest of the system: the instance's timer, the test
// indications, the records to the menu and the end report. All work on the context's instance.
#include <sys/wait.h>

#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/msg_builders.h"
#include "common_lib/spawn.h"

#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace {

// The context's instance pointer is dereferenced without a check, so every helper below needs a
// context that carries an instance.
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }

// The end record as the menu and the internal requesters take it: the u16 little-endian.
void end_record_for_menu(TEST_CTX_TYPE &ctx, uint8_t out[7]) {
  // Seven bytes in this order: result, error, normal-exit flag, exit status, the code's two bytes
  // low first, then byte 6. For example, code 0x0102 goes out as 02 at byte 4 and 01 at byte 5.
  const TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  out[0] = r.bResult;
  out[1] = r.bError;
  out[2] = r.boNormalExited;
  out[3] = r.bExitStatus;
  put_le16(&out[4], r.wCode.get());
  out[6] = r.bByte6;
}

void start_timer_with(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t value,
                      int32_t (*start)(TIMER_HANDLE_TYPE *, uint32_t)) {
  // Any running timer is stopped first, so an instance has at most one timer running at a time.
  stop_test_ctrl_timer(ctx);
  TIMER_HANDLE_TYPE &t = inst(ctx).tTimer;
  // The handle's id bytes are the two big-endian id bytes, the test index and a zero.
  // started_test_ctrl_timer compares the whole handle with an expiry message's body, so these
  // bytes identify this timer.
  put_be16(&t.abId[0], id);
  t.abId[2] = inst(ctx).bTestId;
  t.abId[3] = 0;
  start(&t, value);
}

}  // namespace

void test_send_to_trace_ctrl(LX_MSG_TYPE *m) {
  // On a failed send the message is released here. Callers hand the message over in either case
  // and must not use it afterwards.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

LX_MSG_TYPE *test_create_mc_ind(uint8_t index, uint8_t event) {
  // The message is built but not sent. The result is null when no message could be created.
  LX_MSG_TYPE *m = create_msg(MSG_MC_IND, TEST_MC_IND_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = index;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = event;
  return m;
}

void test_send_mc_ind_for(uint8_t index, uint8_t event, uint32_t type, uint32_t cause, uint32_t error, uint8_t detail,
                          uint8_t device_inst) {
  // In hardware-basis mode a two-byte device test indication is sent instead. It carries no type,
  // cause, error or detail, and index is not used.
  if (test_hw_basis_mode()) {
    LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST_IND, 2);
    if (m == nullptr) return;
    m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
    m->tCtrl.bInstId = device_inst;
    m->tCtrl.eSender = IPC_TEST_CTRL;
    m->abBody[0] = event;
    m->abBody[1] = device_inst;
    test_send_to_trace_ctrl(m);
    return;
  }
  LX_MSG_TYPE *m = test_create_mc_ind(index, event);
  if (m == nullptr) return;
  m->abBody[1] = static_cast<uint8_t>(type);
  // Only the ended event carries cause, error and detail. Each is cut to its low byte, so a cause
  // of 0x105 goes out as 0x05.
  if (event == TEST_IND_ENDED) {
    m->abBody[2] = static_cast<uint8_t>(cause);
    m->abBody[3] = static_cast<uint8_t>(error);
    m->abBody[4] = detail;
  }
  test_send_to_trace_ctrl(m);
}

// This is the id part of the handle. A value of 0 means no timer is running, which both stop and
// started rely on.
uint16_t test_ctrl_timer_id(TEST_CTX_TYPE &ctx) { return get_be16(inst(ctx).tTimer.abId); }

void start_test_ctrl_timer(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t seconds) {
  start_timer_with(ctx, id, seconds, start_timer);
}

void start_test_ctrl_timer_ms(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t milliseconds) {
  start_timer_with(ctx, id, milliseconds, start_timer_ms);
}

void stop_test_ctrl_timer(TEST_CTX_TYPE &ctx) {
  TIMER_HANDLE_TYPE &t = inst(ctx).tTimer;
  // With id 0 nothing is running, so a second stop does nothing. Clearing the id afterwards marks
  // the handle as free.
  if (get_be16(t.abId) == 0) return;
  stop_timer(&t);
  put_be16(t.abId, 0);
}

bool started_test_ctrl_timer(TEST_CTX_TYPE &ctx) {
  TIMER_HANDLE_TYPE &t = inst(ctx).tTimer;
  // The result is true only when a timer is running and the current message's body starts with the
  // whole handle. A match clears the id, so a later message with the same handle is no longer
  // taken.
  if (get_be16(t.abId) == 0 || msg_body_length(ctx.ptMsg) < TIMER_HANDLE_SIZE) return false;
  if (memcmp(ctx.ptMsg->abBody, &t, TIMER_HANDLE_SIZE) != 0) return false;
  put_be16(t.abId, 0);
  return true;
}

void send_msg_mc_test_with_union(TEST_CTX_TYPE &ctx, uint8_t record, const void *data, uint16_t length) {
  // The body is length + 1 bytes because the record byte comes first. A length of LX_MSG_MAX_BODY
  // or more is dropped without any message.
  if (length >= LX_MSG_MAX_BODY) return;
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, static_cast<uint16_t>(length + 1));
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  // trace_ctrl's test tap reads the index from byte 7.
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = record;
  if (length > 0) memcpy(&m->abBody[1], data, length);
  test_send_to_trace_ctrl(m);
}

bool is_special_test_with_special_router(TEST_CTX_TYPE &ctx) {
  return test_type_has(inst(ctx).eTestType, TEST_TYPE_SPECIAL_ROUTER);
}

void test_service_lookup_start(TEST_CTX_TYPE &ctx, const char *name, uint8_t lookup_type) {
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(info, info.acIfName);
  // IP versions 3 and 4 set the flag passed as v6_only; any other version leaves it 0. The lookup
  // runs on service A's interface.
  const uint8_t v6_only = info.bIpVersion == 3 || info.bIpVersion == 4;
  dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_TEST, IPC_TEST_CTRL, inst(ctx).bTestId, name,
                                                    lookup_type, v6_only, &line);
}

void test_service_lookup_stop(TEST_CTX_TYPE &ctx, uint16_t timer_id, uint32_t seconds) {
  // The error is marked as stopped before the lookup is asked to stop. A fresh timer under
  // timer_id then runs for seconds, so the caller can wait for the end of the lookup.
  inst(ctx).tEndRecord.bError = TEST_ERROR_STOPPED;
  stop_test_ctrl_timer(ctx);
  dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
  start_test_ctrl_timer(ctx, timer_id, seconds);
}

void send_msg_mc_test_end(TEST_CTX_TYPE &ctx) {
  TEST_INSTANCE_TYPE &i = inst(ctx);
  if (i.boIpVersionUnusable) {
    // Whatever the type ended with: the test could not run on the negotiated IP version.
    i.tEndRecord.bResult = 0;
    i.tEndRecord.bError = TEST_ERROR_IP_VERSION;
    i.tEndRecord.boNormalExited = 1;
  }
  uint8_t record[7];
  end_record_for_menu(ctx, record);
  bool to_menu = true;
  // An internal requester gets the record as an internal common message. The menu then also gets
  // it only when the type has the special-router flag. Without an internal requester, the menu
  // always gets it.
  if (i.boInternRequester) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, TEST_CC_TEST_COMMON_BODY);
    if (m != nullptr) {
      m->tCtrl.bMsgTypeId = INTERN_ID;
      m->tCtrl.bTestId = i.bTestId;
      m->tCtrl.bModule = i.bRequesterByte12;
      m->tCtrl.eSender = IPC_TEST_CTRL;
      m->tCtrl.eReceiver = IPC_TEST_CTRL;
      m->abBody[0] = TEST_CC_TEST_EV_END_RECORD;
      memcpy(&m->abBody[1], record, sizeof record);
      test_send_to_trace_ctrl(m);
    }
    to_menu = is_special_test_with_special_router(ctx);
  }
  if (to_menu) send_msg_mc_test_with_union(ctx, 0, record, sizeof record);
  // A failed result with no end cause yet becomes an error end. An end cause that is already set
  // is kept.
  if (i.tEndRecord.bResult == 0 && i.dwEndCause == TEST_END_NONE) i.dwEndCause = TEST_END_ERROR;
}

// ---- the messages of a test ----

namespace {

// The control block of a test's own messages: class 3, instance and test index.
LX_MSG_CTRL_TYPE test_ctrl_block(TEST_CTX_TYPE &ctx) {
  // The block is zero-initialised, so the sender and other unset fields are left for the caller to
  // fill.
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = TEST_ID;
  c.bInstId = inst(ctx).bTestId;
  c.bTestId = inst(ctx).bTestId;
  return c;
}

LX_MSG_TYPE *create_ce_program_report(TEST_CTX_TYPE &ctx, uint16_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, TEST_CE_PROGRAM_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  // The event goes big-endian right after the message header. Neither the class nor the sender is
  // set here.
  put_be16(msg_bytes(m) + LX_MSG_HEADER_SIZE, event);
  return m;
}

void send_to(uint8_t dest, LX_MSG_TYPE *m) {
  // A null message is accepted, so a create result can be passed straight in. A failed send
  // releases the message.
  if (m != nullptr && __snd_msg(dest, &m, 1) < 0) release_msg(&m);
}

}  // namespace

void send_msg_ce_test_started(TEST_CTX_TYPE &ctx, uint32_t pid, uint8_t index) {
  LX_MSG_TYPE *m = create_ce_program_report(ctx, TEST_CE_EV_STARTED);
  if (m == nullptr) return;
  msg_bytes(m)[TEST_CE_INDEX_AT] = index;
  // The u16 of the device, and the whole pid: signals never go to a pid cut to 16 bits.
  put_be16(msg_bytes(m) + TEST_CE_PID_AT, static_cast<uint16_t>(pid));
  put_be32(msg_bytes(m) + TEST_CE_FULL_PID_AT, pid);
  send_to(IPC_TEST_CTRL, m);
}

void send_msg_ce_test_terminated(TEST_CTX_TYPE &ctx, uint32_t status, uint8_t index) {
  LX_MSG_TYPE *m = create_ce_program_report(ctx, TEST_CE_EV_TERMINATED);
  if (m == nullptr) return;
  msg_bytes(m)[TEST_CE_INDEX_AT] = index;
  put_be32(msg_bytes(m) + TEST_CE_STATUS_AT, status);
  send_to(IPC_TEST_CTRL, m);
}

void send_msg_ce_test_with_union(TEST_CTX_TYPE &ctx, uint8_t dest, uint16_t event, const void *data, uint16_t length) {
  // The body is the two-byte event followed by the data, so the data may be at most
  // LX_MSG_MAX_BODY - 2 bytes. Anything longer is dropped without a message.
  if (length > LX_MSG_MAX_BODY - 2) return;
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(length + 2));
  if (m == nullptr) return;
  m->tCtrl = test_ctrl_block(ctx);
  m->tCtrl.eSender = IPC_TEST_CTRL;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  send_to(dest, m);
}

void send_msg_ce_test_req_with_union(TEST_CTX_TYPE &ctx, uint8_t dest, uint8_t event,
                                     const uint8_t block[TEST_CE_REQ_BLOCK_SIZE]) {
  const LX_MSG_CTRL_TYPE c = test_ctrl_block(ctx);
  send_ce_test_req_common_with_union(event, dest, &c, block);
}

void send_msg_mc_test_activeprobe(TEST_CTX_TYPE &ctx, uint8_t state, uint8_t port) {
  const uint8_t data[2] = {state, port};
  send_msg_mc_test_with_union(ctx, TEST_RECORD_ACTIVEPROBE, data, sizeof data);
}

void send_msg_mc_test_ip_mode(TEST_CTX_TYPE &ctx, const uint8_t *mode) {
  send_msg_mc_test_with_union(ctx, TEST_RECORD_IP_MODE, mode, 1);
}

void send_msg_cc_trace_ctrl(TEST_CTX_TYPE &ctx, uint8_t event, const uint8_t param[TEST_TRACE_PARAM_SIZE]) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TRACE_CTRL, 13);
  if (m == nullptr) return;
  m->tCtrl = test_ctrl_block(ctx);
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = event;
  // Only event 0 copies the parameter block, and only when one is given. For any other event, the
  // bytes after the event stay as create_msg left them.
  if (event == 0 && param != nullptr) memcpy(&m->abBody[1], param, TEST_TRACE_PARAM_SIZE);
  send_to(IPC_TRACE_CTRL, m);
}

namespace {

LX_MSG_TYPE *create_cc_test_common(TEST_CTX_TYPE &ctx, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, TEST_CC_TEST_COMMON_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = event;
  return m;
}

}  // namespace

void send_msg_cc_test_common_to_hal_ctrl(TEST_CTX_TYPE &ctx, uint8_t event,
                                         const uint8_t record[TEST_HAL_RECORD_SIZE]) {
  LX_MSG_TYPE *m = create_cc_test_common(ctx, event);
  if (m == nullptr) return;
  memcpy(&m->abBody[1], record, TEST_HAL_RECORD_SIZE);
  send_to(IPC_HAL_CTRL, m);
}

void test_send_msg_cc_test_common(TEST_CTX_TYPE &ctx, uint8_t event) {
  // This is an event addressed to test control itself. A failed create sends nothing, because
  // send_to accepts null.
  send_to(IPC_TEST_CTRL, create_cc_test_common(ctx, event));
}

// ---- the running-time counter ----

void reset_sec_time_cnt(TEST_TIME_TYPE *counter) { memset(counter, 0, sizeof *counter); }

void inc_sec_time_cnt(TEST_TIME_TYPE *c) {
  // Each unit carries into the next: 0:59:59 becomes 1:00:00. The hours field is 16 bits wide and
  // wraps after 65535.
  if (++c->bSeconds < 60) return;
  c->bSeconds = 0;
  if (++c->bMinutes < 60) return;
  c->bMinutes = 0;
  c->wHours = static_cast<uint16_t>(c->wHours.get() + 1);
}

// ---- the port pins of an active probe ----

void configure_detected_active_probe_2(const uint8_t config[2]) {
  // config[0] picks -L or -l. config[1] picks -K with -p, or -k with -n. Each option runs as a
  // separate command.
  run_command(config[0] ? "portpins -L" : "portpins -l");
  if (config[1]) {
    run_command("portpins -K");
    run_command("portpins -p");
  } else {
    run_command("portpins -k");
    run_command("portpins -n");
  }
}

void switch_leds_off_detected_active_probe_2() { run_command("portpins -N"); }

// ---- the end of a program ----

const TEST_EXIT_RULE_TYPE tTestExitRulePing = {201, 57, {{9, 10}, {16, 7}, {50, 56}, {51, 57}}};
// Each rule holds a threshold, an offset and four special pairs, read by
// test_end_record_from_wait_status.
const TEST_EXIT_RULE_TYPE tTestExitRuleTraceroute = {200, 56, {{23, 15}, {34, 59}, {36, 56}, {37, 57}}};

void test_end_record_from_wait_status(TEST_CTX_TYPE &ctx, const TEST_EXIT_RULE_TYPE &rule, int status) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  if (!WIFEXITED(status)) return;  // killed: the end record stays as it was
  // Worked through with the ping rule (threshold 201, offset 57): exit code 5 is below the
  // threshold, so the normal-exit flag is 0, the status stays 5, and the result becomes 0. Exit
  // code 210 maps to status (210 + 57) mod 256 = 11. Exit code 0 leaves the normal-exit flag at 0
  // and the result untouched.
  const uint8_t code = static_cast<uint8_t>(WEXITSTATUS(status));
  r.boNormalExited = 1;
  r.bExitStatus = code;
  if (code < rule.bThreshold) {
    r.boNormalExited = 0;
  } else {
    r.bExitStatus = static_cast<uint8_t>(code + rule.bOffset);
    // The first pair whose mapped status matches sets the error and the detail flag. An unmatched
    // status keeps the error already in the record.
    for (const auto &special : rule.a1tSpecial) {
      if (special.bMapped != r.bExitStatus) continue;
      r.bError = special.bError;
      inst(ctx).bErrorDetail = 1;
      break;
    }
  }
  if (r.bExitStatus != 0) r.bResult = 0;
}

void test_end_by_wait_status(TEST_CTX_TYPE &ctx, const TEST_EXIT_RULE_TYPE &rule, int status) {
  // The record is completed before it is sent. After that, the type's machine, when there is one,
  // goes back to state 0.
  test_end_record_from_wait_status(ctx, rule, status);
  send_msg_mc_test_end(ctx);
  if (inst(ctx).ptTypeSm != nullptr) adt_sm_set_state_id(&inst(ctx).ptTypeSm, 0);
}

const IP_PROFILE_TYPE *test_ip_profile(TEST_CTX_TYPE &ctx) {
  // The selection is the process's (an instance's copy starts after it), the profile the copy's.
  if (!conf_access_profile_selected(&test_process_conf())) return nullptr;
  const ALL_CONF_TYPE &c = test_conf(ctx);
  // A selected profile index past the array gives null instead of an out-of-range read.
  if (c.bAccessProfileI >= NOF_ACCESS_PROFILES) return nullptr;
  return conf_ip_profile(&c, c.a1tAccessProfile[c.bAccessProfileI].tSettings.bIpProfileIndex);
}
