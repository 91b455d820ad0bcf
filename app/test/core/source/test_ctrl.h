// test_ctrl, process 4: every test of the device, in eleven test instances (index = bTestId).
//
// The menu names the instance of each request (main_ctrl copies it to header byte 7); peer programs
// with a queue of their own ask for a test without one and the menu gives it a number (a 10-slot
// queue of their requests waits for that). Each instance runs the generic test machine
// (TEST_STATE_TYPE, test_states.cpp): it asks sv_ctrl for the test's services and hal_ctrl for its
// hardware environment, runs the test type's own machine, takes everything down again in reverse
// order and reports each step to the menu. The test types are known only to the type table
// (test_types.h). test_ctrl is the configuration chain's link between main_ctrl and sv_ctrl, and
// switches the device's power management off while tests that need full performance run.
//
// Every handler works on the context it is given (TEST_CTX_TYPE below): the message in hand and the
// instance it addresses. All data is allocated once, when the process starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/line_context.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/prefix_style.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/timer.h"

// ---------------------------------------------------------------- numbers

inline constexpr uint8_t TEST_NOF_INSTANCES = 11;
inline constexpr uint8_t TEST_PEER_INSTANCE = 10;      // the number request's instance; never waits for a release
inline constexpr uint8_t TEST_NO_SERVICE = 15;         // no service in a test request (sv_ctrl's own none is 38)
inline constexpr uint8_t TEST_NOF_PEER_SLOTS = 10;
inline constexpr uint32_t TEST_MAX_CONNECTIONS = 25;   // simultaneous connections of instances 0..9
inline constexpr uint32_t TEST_LINE_INFO_UNKNOWN = 21;
inline constexpr uint32_t TEST_ERROR_PRESET = 8;       // error code preset at every start
inline constexpr uint8_t TEST_ACCESS_HW_BASIS = 19;    // bAccess of the hardware basis: device-test indications
// The type area of an instance, laid out by each test type for its own state.
inline constexpr std::size_t TEST_TYPE_AREA_SIZE = 204328;
inline constexpr uint16_t TEST_RESULT_UPLOAD_REQUEST_SIZE = 26;  // type 40: start-request bytes 19..44

// End causes.
enum TEST_END_CAUSE_TYPE : uint32_t { TEST_END_NONE = 0, TEST_END_STOPPED = 1, TEST_END_ERROR = 2 };

// COMMON_TEST_ERROR_TYPE codes the framework sets.
inline constexpr uint8_t TEST_ERROR_STOPPED = 1;
inline constexpr uint8_t TEST_ERROR_CONNECTIONS = 120;
inline constexpr uint8_t TEST_ERROR_IP_VERSION = 131;

// Test indications (MSG_MC_IND body byte 15).
enum TEST_IND_TYPE : uint8_t {
  TEST_IND_STARTED = 0,
  TEST_IND_ACTIVE = 2,
  TEST_IND_STOPPING = 4,
  TEST_IND_ENDED = 5,
  TEST_IND_RELEASED = 6,
  TEST_IND_NUMBER_WANTED = 7,
};

// MSG_CC_COMMON events of test requests and of the replies of sv_ctrl and hal_ctrl.
enum TEST_CC_EVENT_TYPE : uint8_t {
  TEST_EV_START = 1,
  TEST_EV_STOP = 2,
  TEST_EV_RELEASE = 3,
  TEST_EV_RESTART = 4,
  TEST_EV_NUMBER_GIVEN = 5,
  TEST_EV_NUMBER_REFUSED = 6,
  TEST_EV_ACTIVATE = 7,
  TEST_EV_ACTIVATED = 8,
  TEST_EV_DEACTIVATE = 9,
  TEST_EV_DEACTIVATED = 10,
  TEST_EV_FAILED = 11,
  TEST_EV_LINE_INFO = 13,
  TEST_EV_15 = 15,
  TEST_EV_16 = 16,
};

// MSG_CE_TEST_COMMON events (u16 at body bytes 0..1).
inline constexpr uint16_t TEST_CE_EV_PEER_REQUEST = 0;
inline constexpr uint16_t TEST_CE_EV_PEER_REFUSED = 1;
inline constexpr uint16_t TEST_CE_EV_192 = 192;
// MSG_CC_TEST_COMMON events.
inline constexpr uint8_t TEST_CC_TEST_EV_END_RECORD = 3;
// MSG_CC_COMMON_INFO events.
inline constexpr uint8_t TEST_INFO_EV_RATES = 0;
inline constexpr uint8_t TEST_INFO_EV_IP_VERSION = 8;
// The messages of the tests' helper programs, passed to the type machines unchanged.
inline constexpr uint16_t TEST_MSG_128 = 128, TEST_MSG_130 = 130, TEST_MSG_170 = 170, TEST_MSG_171 = 171,
                          TEST_MSG_233 = 233, TEST_MSG_237 = 237, TEST_MSG_259 = 259, TEST_MSG_266 = 266;

// Message offsets (message bytes).
inline constexpr std::size_t TEST_REQ_TYPE_AT = 16, TEST_REQ_SERVICE_A_AT = 17, TEST_REQ_SERVICE_B_AT = 18;
inline constexpr std::size_t TEST_REQ_PARAMS_AT = 19;
inline constexpr std::size_t TEST_NUMBER_MAGIC_AT = 19;              // menu events 5 and 6: u16 little-endian
inline constexpr std::size_t TEST_PEER_TYPE_AT = 17, TEST_PEER_SERVICE_AT = 21, TEST_PEER_MAGIC_AT = 25;
inline constexpr std::size_t TEST_PEER_REQUESTER_AT = 27;
inline constexpr uint16_t TEST_PEER_REQUEST_BODY = TEST_PEER_REQUESTER_AT + 1 - LX_MSG_HEADER_SIZE;
inline constexpr std::size_t TEST_CC_UNION_AT = 16;                  // MSG_CC_COMMON, MSG_CC_COMMON_INFO
inline constexpr std::size_t TEST_FAILURE_ERROR_AT = 16, TEST_FAILURE_DETAIL_AT = 20;
inline constexpr std::size_t TEST_CONF_SET_INSTANCE_AT = 21;         // MSG_CC_CONFIGURATION_SET
inline constexpr std::size_t TEST_EXPIRY_INSTANCE_AT = 17;           // MSG_EXPIRY: byte 2 of the handle
inline constexpr std::size_t TEST_END_RECORD_AT = 16;                // MSG_CC_TEST_COMMON event 3
inline constexpr uint16_t TEST_MC_IND_BODY = 126;
// MSG_MC_DEVICE_TEST of the framework and of the optical power meter device test: the record id and
// the 23 bytes that carry anything (the device's 1497 would be refused by the menu link, which takes
// no body above 282 bytes).
inline constexpr uint16_t TEST_MC_DEVICE_TEST_BODY = 24;
inline constexpr uint16_t TEST_CC_TEST_COMMON_BODY = 39;
inline constexpr uint16_t TEST_CE_TEST_COMMON_REFUSAL_BODY = 4;

// ---------------------------------------------------------------- the generic machine

enum TEST_STATE_TYPE : uint32_t {
  TEST_STATE_IDLE = 0,
  TEST_STATE_STARTING = 1,
  TEST_STATE_ACTIVATED = 2,
  TEST_STATE_END_AWAITING = 3,
  TEST_STATE_STOPPING = 4,
  TEST_STATE_ENDED = 5,
  TEST_STATE_HAL_TEST_ENV_STARTING = 6,
  TEST_STATE_HAL_TEST_ENV_STOPPING = 7,
  TEST_STATE_STARTING_AWAIT_CONFIG_SET = 8,
  TEST_STATE_STOPPING_AWAIT_CONFIG_SET = 9,
};
inline constexpr uint32_t TEST_NOF_STATES = 10;

// ---------------------------------------------------------------- records

// The end record of a test (sent to the menu little-endian).
struct TEST_END_RECORD_TYPE {
  uint8_t bResult;          // 1 passed, 0 failed
  uint8_t bError;           // COMMON_TEST_ERROR_TYPE
  uint8_t boNormalExited;
  uint8_t bExitStatus;
  be16 wCode;               // test-specific
  uint8_t bByte6;           // test-specific
};
static_assert(sizeof(TEST_END_RECORD_TYPE) == 7);

// A test's two line rates (downstream, upstream) as sv_ctrl reports them.
struct TEST_RATES_TYPE {
  PREFIX_STYLE_TYPE a1tRate[2];
};
static_assert(sizeof(TEST_RATES_TYPE) == 10);

struct TEST_INSTANCE_TYPE {
  uint8_t bTestId;
  uint32_t dwServiceA;
  uint32_t dwServiceB;
  uint8_t boServiceAReady, boServiceBReady;
  uint8_t boServiceAStopped, boServiceBStopped;
  uint8_t boEvent16;
  uint32_t eTestType;
  uint32_t dwErrorCode;
  uint8_t bErrorDetail;
  uint32_t dwEndCause;                      // TEST_END_CAUSE_TYPE
  TIMER_HANDLE_TYPE tTimer;                 // the instance's single timer; id 0 = none running
  uint8_t bTimeout;                         // seconds, for the IP diagnostics' watchdog
  PROGRAM_RECORD_TYPE tProgram;             // the outside program under its control process
  TEST_END_RECORD_TYPE tEndRecord;
  uint16_t wMagic;                          // of a peer request, 0 for the menu's
  uint8_t boIncomingCall;                   // type 12
  uint8_t boInternRequester;                // the start request had class 16
  uint8_t bRequesterByte12, bRequesterTestId, bRequesterByte19;
  ADT_SM_TYPE *ptSm;                        // TEST_STATE_TYPE
  ADT_SM_TYPE *ptTypeSm;                    // the test type's machine, while a test is registered
  // The configuration as it was when the test was registered, from the profile attributes to the
  // end (the fields before them stay zero: the device record and the storage paths are read from
  // the process copy), so that a running test is not disturbed by configuration changes.
  ALL_CONF_TYPE tConf;
  uint8_t abTypeArea[TEST_TYPE_AREA_SIZE];
  TEST_RATES_TYPE tRatesA, tRatesB;
  VL_IP_INFO_TYPE tServiceInfoA, tServiceInfoB;
  LX_MSG_TYPE tKeptStart;                   // a start waiting for the menu's configuration acknowledgement
  uint8_t boStopAwaitingConfig;
  uint8_t bDeviceTestInst;                  // start request header byte 10
  uint8_t boRefusedConnections;
  // Bookkeeping of this system beyond the instance record of the device.
  uint8_t boPmCounted;                      // this test's start was counted for power management
  uint8_t boHalEnvRequested;                // hal_ctrl was asked for the environment
  uint8_t boConfigHandshake;                // started after the item-93 handshake: ends with it too
  uint8_t boIpVersionUnusable;              // the end record reports error 131 whatever the type ends with
  uint8_t bConnections;                     // simultaneous connections counted at the start
  uint8_t abResultUploadRequest[TEST_RESULT_UPLOAD_REQUEST_SIZE];  // type 40
};

struct TEST_CTRL_TYPE {
  TEST_INSTANCE_TYPE a1tInst[TEST_NOF_INSTANCES];
  uint32_t dwLineInfo;                      // sv_ctrl's event 13 value
  uint8_t bPmCount;                         // running power-management-sensitive tests
  uint8_t boPmRunning;
  ALL_CONF_TYPE tConf;
};

// The context of test_ctrl: what the handling of one message runs on.
//
// The process main keeps one context across messages. For each message it takes the message in
// (test_ctx_take: the message and what the dispatch reads of it), test_select picks the instance
// the message addresses, and the instance's generic machine runs with the context (test_run_instance),
// which runs the type machine with it in turn (test_run_type_machine). Every handler of the generic
// machine and of each type machine gets the context, and so does every shared helper that acts on
// an instance or reads the message (timers, records, the program, lookups, the configuration copy):
// a test can be followed through parameters. A handler that sends the message in hand on leaves
// NULL in ptMsg; the main releases what is left. A program's control process and its program run on
// the copy of the context they were forked with (the instance that started them).
//
// How a test type's code takes the context (apply it to every new type file):
// - every state handler is void name(TEST_CTX_TYPE &ctx), and its table row is LINE_STATE_DEF(ID, fn)
//   instead of ADT_SM_STATE_DEF (a handler that needs nothing of the context may stay as it was);
// - the registration (TEST_TYPE_ROW_TYPE::fpRegister) is void reg_test_x(TEST_CTX_TYPE &ctx), and
//   creates the machine on ctx.ptInst->ptTypeSm;
// - the file's accessors take the context: TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return
//   *ctx.ptInst; }, LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }, area(ctx), bytes(ctx),
//   type(ctx), ...; at their calls inst() becomes inst(ctx), msg() becomes msg(ctx);
// - every file-local function that uses an accessor or a shared helper taking the context gets
//   TEST_CTX_TYPE &ctx as its first parameter and passes ctx on: start_test_ctrl_timer(ctx, id, s),
//   send_msg_mc_test_with_union(ctx, record, data, n), send_msg_mc_test_end(ctx), ...;
// - callbacks of the shared helpers take the context as well (fpBeforeExec, the lookup's
//   unresolved/run, a type's own hooks and sub-test registrations), and a type's own sub-machines
//   run with adt_sm_exec_state_with(&sm, &ctx) (a context handler run without one is refused);
// - a control process of the type's own (program_start) gets a copy of the context in its user
//   record and reports with it (send_msg_ce_test_started(copy, ...)); a callback with a user pointer
//   (a line relay, a list parser) gets &ctx there;
// - a function that needs nothing of the context (pure parsing, formatting) stays without it.
// Fixtures hold the context as the main does (TcHere::tCtx, `TEST_CTX_TYPE &ctx = here.tCtx;`);
// a fuzz target keeps one of its own and hands each message in with test_ctx_take.
// The message in hand is never copied into a global; a handler that needs another message handled
// as if it had come (a kept start, a made-up stop) puts it into the context (test_ctx_take) or into a
// context of its own with the same instance.
struct TEST_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;  // the message in hand; NULL once it was sent on
  // What the dispatch read of it (test_ctx_take): type, body length, event (0 for an empty body)
  // and the test index of header byte 7.
  uint16_t wType = 0;
  uint16_t wBody = 0;
  uint8_t bEvent = 0;
  uint8_t bIndex = 0;
  TEST_INSTANCE_TYPE *ptInst = nullptr;  // the instance the message addresses (test_select)
};
// Takes a message into the context as the message in hand and reads it; the instance stays.
void test_ctx_take(TEST_CTX_TYPE &ctx, LX_MSG_TYPE *m);
// Copies the `size` bytes from message offset `at` into `to` as far as the message holds them and
// zeroes the rest: receive buffers are reused, so what lies beyond a message's length is an earlier
// message's.
void test_msg_copy(const LX_MSG_TYPE *m, std::size_t at, void *to, std::size_t size);

struct TEST_PEER_QUEUE_TYPE {
  uint8_t bCount;
  LX_MSG_TYPE a1tSlot[TEST_NOF_PEER_SLOTS];
};

extern TEST_CTRL_TYPE *ptTest;
extern TEST_PEER_QUEUE_TYPE tTestPeerQueue;

// ---------------------------------------------------------------- the process (test_ctrl.cpp)

void test_message_evaluation();            // the process: never returns
void test_ctrl_init();                     // clears everything, creates the instances' machines
void test_handle_message(TEST_CTX_TYPE &ctx);  // routes the message in hand to its instance
void handle_cc_message(TEST_CTX_TYPE &ctx);
void handle_cc_info_message(TEST_CTX_TYPE &ctx);
void test_reg_instance_sm(TEST_CTX_TYPE &ctx, uint32_t service_a, uint32_t service_b, uint32_t type, uint16_t magic,
                          uint8_t device_inst);
void test_pm_control(TEST_CTX_TYPE &ctx, bool starts, uint32_t type);
// The one selection step: instance `index` becomes the context's; false (and nothing selected) for
// an index outside 0..10.
bool test_select(TEST_CTX_TYPE &ctx, uint32_t index);
// The context instance's generic machine with the message in hand.
void test_run_instance(TEST_CTX_TYPE &ctx);
uint32_t test_state(const TEST_INSTANCE_TYPE *inst);

// ---------------------------------------------------------------- the generic machine (test_states.cpp)

extern const ADT_SM_STATE_DEF_TYPE a1tTestStates[TEST_NOF_STATES];
void test_start_services(TEST_CTX_TYPE &ctx, uint32_t service_a, uint32_t service_b);
void test_check_end(TEST_CTX_TYPE &ctx);
void test_finish(TEST_CTX_TYPE &ctx);
void test_send_msg_mc_ind(TEST_CTX_TYPE &ctx, uint8_t event);
// Frees the type machine, settles the power-management count and goes to IDLE.
void test_goto_idle(TEST_CTX_TYPE &ctx);
// Runs the context instance's type machine with the message in hand (nothing when none exists).
void test_run_type_machine(TEST_CTX_TYPE &ctx);
// The type machine has finished (is in state 0) or none exists.
bool test_type_machine_idle(TEST_CTX_TYPE &ctx);
bool test_hw_basis_mode();

// ---------------------------------------------------------------- helpers of the test types (test_func.cpp)

// The instance's single timer; a new start replaces the running one.
void start_test_ctrl_timer(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t seconds);
void start_test_ctrl_timer_ms(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t milliseconds);
void stop_test_ctrl_timer(TEST_CTX_TYPE &ctx);
// For a MSG_EXPIRY: true (and the timer no longer running) when it is the running timer's.
bool started_test_ctrl_timer(TEST_CTX_TYPE &ctx);
uint16_t test_ctrl_timer_id(TEST_CTX_TYPE &ctx);
// MSG_MC_TEST of the context's instance to trace_ctrl: record id, then data in the menu's form.
void send_msg_mc_test_with_union(TEST_CTX_TYPE &ctx, uint8_t record, const void *data, uint16_t length);
// The end report of the context instance's end record.
void send_msg_mc_test_end(TEST_CTX_TYPE &ctx);
// Asks dnslookup for `name` (lookup type `lookup_type`) for the context's instance, with the line of
// service A; IPv6 servers only when service A runs on IPv6 alone (IP versions 3 and 4).
void test_service_lookup_start(TEST_CTX_TYPE &ctx, const char *name, uint8_t lookup_type);
// The context's instance stopped while its name lookup runs: its end record's error "stopped", its
// timer replaced by (timer_id, seconds), and dnslookup asked to end the lookup.
void test_service_lookup_stop(TEST_CTX_TYPE &ctx, uint16_t timer_id, uint32_t seconds);
bool is_special_test_with_special_router(TEST_CTX_TYPE &ctx);
// A test indication for an instance with the values given (the refusals of requests that start no test).
void test_send_mc_ind_for(uint8_t index, uint8_t event, uint32_t type, uint32_t cause, uint32_t error, uint8_t detail,
                          uint8_t device_inst);
// A test MSG_MC_IND of an instance with its event, the rest of the body zero; and the send of a
// menu-bound message (released when the send fails).
LX_MSG_TYPE *test_create_mc_ind(uint8_t index, uint8_t event);
void test_send_to_trace_ctrl(LX_MSG_TYPE *m);
// The context instance's configuration copy, and the process's own.
const ALL_CONF_TYPE &test_conf(TEST_CTX_TYPE &ctx);
ALL_CONF_TYPE &test_process_conf();
// The IP profile of the context instance's configuration copy that the selected access profile
// names; NULL when none is selected or the index lies outside the table.
const IP_PROFILE_TYPE *test_ip_profile(TEST_CTX_TYPE &ctx);

// ---- the messages of a test (test_func.cpp) ----

// MSG_CE_TEST_COMMON events of a program's control process, and their body sizes.
inline constexpr uint16_t TEST_CE_EV_STARTED = 3;     // u16 pid at 17..18, the whole pid (u32) at 20..23
inline constexpr uint16_t TEST_CE_EV_TERMINATED = 4;  // u32 wait status at 20..23
inline constexpr uint16_t TEST_CE_PROGRAM_BODY = 9;
inline constexpr std::size_t TEST_CE_PID_AT = 17, TEST_CE_FULL_PID_AT = 20, TEST_CE_STATUS_AT = 20;
inline constexpr uint16_t TEST_CE_REQ_BLOCK_SIZE = 272;
inline constexpr uint16_t TEST_TRACE_PARAM_SIZE = 8;
inline constexpr uint16_t TEST_HAL_RECORD_SIZE = 38;
// MSG_MC_TEST records the framework builds.
inline constexpr uint8_t TEST_RECORD_END = 0, TEST_RECORD_ACTIVEPROBE = 48, TEST_RECORD_IP_MODE = 54;

// From a program's control process (the instance current when it was forked) to test_ctrl.
// index: byte 19, the program's place among several of the instance (the upload tests' uploaders).
inline constexpr std::size_t TEST_CE_INDEX_AT = 19;
void send_msg_ce_test_started(TEST_CTX_TYPE &ctx, uint32_t pid, uint8_t index = 0);
void send_msg_ce_test_terminated(TEST_CTX_TYPE &ctx, uint32_t status, uint8_t index = 0);
void send_msg_ce_test_with_union(TEST_CTX_TYPE &ctx, uint8_t dest, uint16_t event, const void *data, uint16_t length);
void send_msg_ce_test_req_with_union(TEST_CTX_TYPE &ctx, uint8_t dest, uint8_t event,
                                     const uint8_t block[TEST_CE_REQ_BLOCK_SIZE]);
void send_msg_mc_test_activeprobe(TEST_CTX_TYPE &ctx, uint8_t state, uint8_t port);
void send_msg_mc_test_ip_mode(TEST_CTX_TYPE &ctx, const uint8_t *mode);
void send_msg_cc_trace_ctrl(TEST_CTX_TYPE &ctx, uint8_t event, const uint8_t param[TEST_TRACE_PARAM_SIZE]);
void send_msg_cc_test_common_to_hal_ctrl(TEST_CTX_TYPE &ctx, uint8_t event, const uint8_t record[TEST_HAL_RECORD_SIZE]);
// A sub-machine's report to its parent machine: MSG_CC_TEST_COMMON to test_ctrl itself.
void test_send_msg_cc_test_common(TEST_CTX_TYPE &ctx, uint8_t event);

// The running-time counter of a test, and the time type of the Ethernet tests: u8 seconds, u8
// minutes, be16 hours.
struct TEST_TIME_TYPE {
  uint8_t bSeconds;
  uint8_t bMinutes;
  be16 wHours;
};
static_assert(sizeof(TEST_TIME_TYPE) == 4);
void reset_sec_time_cnt(TEST_TIME_TYPE *counter);
void inc_sec_time_cnt(TEST_TIME_TYPE *counter);

// The port pins of a detected active probe (the device's portpins program, fixed commands).
void configure_detected_active_probe_2(const uint8_t config[2]);
void switch_leds_off_detected_active_probe_2();

// The end of a test's program from its wait status: the program's own exit codes lie at and above
// the threshold and are mapped (code + offset, modulo 256); some mapped codes name an error of the
// end record. A program killed by a signal leaves the end record as it was. The end report is sent
// and the type machine goes back to its state 0.
struct TEST_EXIT_RULE_TYPE {
  uint8_t bThreshold;
  uint8_t bOffset;
  struct {
    uint8_t bMapped;
    uint8_t bError;
  } a1tSpecial[4];
};
extern const TEST_EXIT_RULE_TYPE tTestExitRulePing;        // ping and path MTU
extern const TEST_EXIT_RULE_TYPE tTestExitRuleTraceroute;
void test_end_record_from_wait_status(TEST_CTX_TYPE &ctx, const TEST_EXIT_RULE_TYPE &rule, int status);
void test_end_by_wait_status(TEST_CTX_TYPE &ctx, const TEST_EXIT_RULE_TYPE &rule, int status);

// Log line of the module: "TEST %4u %s:\r\033[50C" then the text.
void test_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define TEST_LOG(...) test_log(__LINE__, __func__, __VA_ARGS__)
