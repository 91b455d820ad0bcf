// The VoIP service (slot 1): the control machine (ssv_voip.cpp) that orders the local SIP server
// (ssv_voip_server.cpp) before the SIP user agent (ssv_voip_client.cpp) and routes each message of
// the slot to the machine that waits for it. There is one VoIP service, so its data live once per
// process here.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "service/voip/sip_option_file.h"

struct SV_CTX_TYPE;

// MSG_CE_SERVICE_COMMON events of the VoIP service.
enum : uint8_t {
  VOIP_EV_PHONE = 5,
  VOIP_EV_INS_STARTED = 24,
  VOIP_EV_INS_ENDED = 25,
  VOIP_EV_RM_STARTED = 26,
  VOIP_EV_RM_ENDED = 27,
  VOIP_EV_UA_STARTED = 28,
  VOIP_EV_UA_READY = 29,
  VOIP_EV_UA_STOP = 30,
  VOIP_EV_UA_ENDED = 31,
  VOIP_EV_REGISTRATION = 32,
  VOIP_EV_CALL_INFO = 33,
  VOIP_EV_LOOKUP_NONE = 39,
  VOIP_EV_LOOKUP_RESULT = 40,
  VOIP_EV_SERVER_STARTED = 46,
  VOIP_EV_SERVER_READY = 47,
  VOIP_EV_SERVER_USER = 48,
  VOIP_EV_SERVER_REPORT = 49,
  VOIP_EV_SERVER_STOP = 50,
  VOIP_EV_SERVER_ENDED = 51,
};

// MSG_MC_SERVICE events of the VoIP service.
enum : uint8_t {
  VOIP_MC_REGISTRATION = 4,
  VOIP_MC_CALL_INFO = 5,
  VOIP_MC_SERVER_REPORT = 6,
  VOIP_MC_RESULT = 7,
  VOIP_MC_LOOKUP = 10,
  VOIP_MC_REMOTE_ACCOUNT = 11,
  VOIP_MC_REMOTE_PROXY = 12,
};

inline constexpr uint8_t VOIP_SLOT = 1;  // the one VoIP service
inline constexpr uint32_t VOIP_REG_STATUS_NONE = 13;
inline constexpr uint8_t VOIP_STOP_CAUSE_ENDED = 17;
inline constexpr std::size_t VOIP_USERS = 6, VOIP_USER_TEXT = 21;
inline constexpr uint8_t VOIP_TRACE_SLOTS = 10, VOIP_TRACE_FREE = 11, VOIP_TRACE_NONE = 10;

// A timer of one of the two machines: its handle carries the owner, the slot and the timer's id,
// and an expiry is the owner's only when it matches the running handle in every byte.
struct VOIP_TIMER_TYPE {
  TIMER_HANDLE_TYPE tHandle;
  uint8_t bId;  // 0 none
};

struct VOIP_USER_TYPE {
  char acName[VOIP_USER_TEXT];
  char acPassword[VOIP_USER_TEXT];
  char acRealm[VOIP_USER_TEXT];
};

struct VOIP_CLIENT_TYPE {
  VOIP_TIMER_TYPE tTimer;
  PROGRAM_RECORD_TYPE tIns, tRm, tUa;  // ins.voip, rm.voip and the user agent
  VL_IP_INFO_TYPE tLine;
  uint32_t dwRegStatus;
  uint8_t bIpv6Transport, bRegistered, bReregFailed, bUaReady, bStopPending, bUaKilled;
  uint8_t bInsEnding;  // ins.voip overran its timer: 1 asked to end (SIGTERM), 2 killed
  char acName[SIP_LOOKUP_NAME_SIZE];
  IPV6_ADDR_NUMB_TYPE tServerIpv6;
  IP_ADDR_NUMB_TYPE tServerIpv4;
  uint8_t abRemote[SIP_REMOTE_SIZE];
  char acProxyHost[SIP_PROXY_HOST_SIZE];
  uint16_t wProxyPort;
  uint8_t bLookupKind;
  char acLookupName[SIP_LOOKUP_NAME_SIZE];
  // Call tracing: the slot of each test instance, and the slots.
  uint8_t bTraced;
  uint8_t a1bTraceTest[VOIP_TRACE_SLOTS];        // VOIP_TRACE_FREE: slot free
  uint8_t a1bSlotOfTest[11];                     // VOIP_TRACE_NONE: test not traced
};

struct VOIP_SERVER_TYPE {
  VOIP_TIMER_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;
  VOIP_USER_TYPE a1tUser[VOIP_USERS];
  char acLocalPassword[VOIP_USER_TEXT];
};

// The profile fields the two machines rewrite while the local server is used.
struct VOIP_SAVED_PROFILE_TYPE {
  uint8_t abNumberPassword[91];  // signal 0 bytes 1..91
  uint8_t abRegistrar[72];
  uint8_t abProxy[74];
  uint8_t abPort[5];
};

struct SSV_VOIP_TYPE {
  uint8_t bServerUsed, bClientUsed;
  ADT_SM_TYPE *ptServerSm, *ptClientSm;
  LX_MSG_TYPE tStart, tFail, tDeact, tStop;
  uint8_t bStopCause;
  VOIP_SAVED_PROFILE_TYPE tSaved;
  VOIP_CLIENT_TYPE tClient;
  VOIP_SERVER_TYPE tServer;
};

namespace voip {
SSV_VOIP_TYPE &data();
// The selected VoIP profile in sv_ctrl's copy, nullptr when none is selected.
VOIP_PROFILE_TYPE *profile();
// The slot's messages.
uint16_t type(SV_CTX_TYPE &ctx);
const uint8_t *bytes(SV_CTX_TYPE &ctx);
uint16_t body_length(SV_CTX_TYPE &ctx);
// A timer: start (stopping the running one), stop, and whether the current expiry is this one.
void timer_start(SV_CTX_TYPE &ctx, VOIP_TIMER_TYPE &t, uint8_t owner, uint8_t id, uint32_t seconds);
void timer_stop(VOIP_TIMER_TYPE &t);
bool timer_expired(SV_CTX_TYPE &ctx, const VOIP_TIMER_TYPE &t);
// MSG_CE_SERVICE_COMMON of the slot to a process (union zero but for u).
void send_ce(SV_CTX_TYPE &ctx, uint8_t event, uint8_t dest, const uint8_t *u, std::size_t n);
// MSG_MC_SERVICE event 7.
void send_result(SV_CTX_TYPE &ctx, uint8_t code);
// A program's control process, kept in the record, and its reports (started / ended events of the
// slot). The argv strings must live as long as the process (static storage).
void start_program(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const char *function, const char *const *argv,
                   uint8_t started, uint8_t ended, bool realtime, void (*before_exec)(void *));
// The u32 pid and wait status of a started / ended report.
pid_t report_pid(SV_CTX_TYPE &ctx);
int report_status(SV_CTX_TYPE &ctx);
// Takes the pid of a started report when it is the program of the record's control process; false
// (logged) otherwise.
bool keep_pid(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE &run, const char *what);
// Reaps the control process of an ended report whose program is the one recorded; false (logged)
// for a report of another program.
bool reap(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE &run, const char *what);
}  // namespace voip

// The two sub-machines.
void reg_ssv_voip_sm(SV_CTX_TYPE &ctx);
void reg_ssv_voip_server_sm(SV_CTX_TYPE &ctx);
void ssv_voip_run_client(SV_CTX_TYPE &ctx);
void ssv_voip_run_server(SV_CTX_TYPE &ctx);
uint32_t ssv_voip_client_state();
// The end report of a VoIP driver script that was killed when the service gave up on it arrives
// after the service went down, in whatever state the slot is then: true when the current message
// is such a report (its control process reaped, or a stray report logged).
bool ssv_voip_reap_late_script(SV_CTX_TYPE &ctx);
uint32_t ssv_voip_server_state();

enum : uint32_t {
  SSV_VOIP_STATE_IDLE = 0,
  SSV_VOIP_STATE_ACTIVATED = 1,
  SSV_VOIP_STATE_TR069_DATA_WAIT = 2,
  SSV_VOIP_STATE_CONFIG_AWAIT = 3,
  SSV_VOIP_STATE_STARTING_DNSLOOKUP = 4,
  SSV_VOIP_STATE_STARTING_VOIP_DRV = 5,
  SSV_VOIP_STATE_STARTING_VOIP_CLIENT = 6,
  SSV_VOIP_STATE_VOIP_CLIENT_STARTED = 7,
  SSV_VOIP_STATE_STOPPING_DNSLOOKUP = 8,
  SSV_VOIP_STATE_STOPPING_VOIP_DRV = 9,
  SSV_VOIP_STATE_STOPPING_VOIP_CLIENT = 10,
};

enum : uint32_t {
  SSV_VOIP_SERVER_STATE_IDLE = 0,
  SSV_VOIP_SERVER_STATE_RUNNING = 1,
  SSV_VOIP_SERVER_STATE_STARTING = 2,
  SSV_VOIP_SERVER_STATE_STOPPING = 3,
};

// The owners of the timers (handle byte 3).
inline constexpr uint8_t VOIP_TIMER_CLIENT = 1, VOIP_TIMER_SERVER = 2;
// The user-agent machine's write of the option file: ROOT/etc/pjsip.conf, 0600, replaced whole.
bool ssv_voip_write_option_file(const std::string &text);
