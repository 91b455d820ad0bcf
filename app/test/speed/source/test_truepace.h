// The truepace speed test (test type 35): a main machine that finds the server (through the
// service's load balancer and its client program, a name lookup or a configured address) and runs
// its sub-tests one after another through MSG_CC_TEST_COMMON to test_ctrl itself: the path MTU, then
// the throughput runs. Each sub-test keeps a single static working record bound to the instance
// that registered it last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/dnslookup_request.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_ip_diag.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tThroughputProgram;
extern const TEST_PROGRAM_ROW_TYPE tBottleneckProgram;
extern const TEST_PROGRAM_ROW_TYPE tZelvoThroughputProgram;
extern const TEST_PROGRAM_ROW_TYPE tLbClientProgram;
extern const TEST_PROGRAM_ROW_TYPE tZelvoLbClientProgram;
extern const TEST_PROGRAM_ROW_TYPE tTruepacePing;
extern const TEST_PROGRAM_ROW_TYPE tTruepacePing6;
extern const TEST_PROGRAM_ROW_TYPE tZelvoTruepacePing;
extern const TEST_PROGRAM_ROW_TYPE tZelvoTruepacePing6;

void reg_truepace_main_state_machine(TEST_CTX_TYPE &ctx);
// The Zelvo-hosted variant (test type 36).
void reg_zelvo_truepace_main_state_machine(TEST_CTX_TYPE &ctx);

inline constexpr std::size_t TRUEPACE_PROFILE_SIZE = 369;
inline constexpr std::size_t TRUEPACE_PROFILE_CREDENTIALS_AT = 84, TRUEPACE_PROFILE_PASSWORD_AT = 85,
                             TRUEPACE_PROFILE_USER_AT = 126, TRUEPACE_PROFILE_IPERF3_AT = 71,
                             TRUEPACE_PROFILE_PORTS_AT = 264;
inline constexpr uint16_t TRUEPACE_LB_PORT = 5300, TRUEPACE_FIRST_PORT = 5301;
inline constexpr uint8_t TRUEPACE_NOF_SERVICE_PORTS = 10;

// The load-balancer client's queue and its events (MSG_CE_TEST_COMMON, u16 event at 15..16).
inline constexpr uint8_t TRUEPACE_TQ_LB_QUEUE = 75;
inline constexpr uint16_t EVENT_CE_TEST_TQ_LB_READY = 279, EVENT_CE_TEST_TQ_LB_REQUEST = 280,
                          EVENT_CE_TEST_TQ_LB_QUERY = 281, EVENT_CE_TEST_TQ_LB_QUERY_ANSWER = 282,
                          EVENT_CE_TEST_TQ_LB_PROTOCOL_VERSION = 283, EVENT_CE_TEST_TQ_LB_DEVICE_INFO = 284,
                          EVENT_CE_TEST_TQ_LB_SERVER = 285, EVENT_CE_TEST_TQ_LB_SERVER_ACK = 286,
                          EVENT_CE_TEST_TQ_LB_FAILED = 287;

// The server's address: the layout of the destination entries (type 0 IPv4, 1 IPv6, 2 host name).
using TRUEPACE_SERVER_ADDRESS_TYPE = TEST_IP_DEST_TYPE;

#pragma pack(push, 1)
struct TQ_LB_REQUEST_TYPE {
  TRUEPACE_SERVER_ADDRESS_TYPE tAddress;
  char acName[50];  // the load balancer's name when the address is a host name, else empty
  be16 wPort;
};
static_assert(sizeof(TQ_LB_REQUEST_TYPE) == 123);

struct TQ_LB_DEVICE_INFO_TYPE {
  char acDesignation[8];
  uint32_t dwSerial;  // processor byte order
  uint8_t bIpPreference;
};
static_assert(sizeof(TQ_LB_DEVICE_INFO_TYPE) == 13);

// The answer of event 285, from message byte 17.
struct TQ_LB_ANSWER_TYPE {
  uint8_t boIpv4;
  IP_ADDR_NUMB_TYPE tIpv4;
  uint8_t boIpv6;
  IPV6_ADDR_NUMB_TYPE tIpv6;
};
static_assert(sizeof(TQ_LB_ANSWER_TYPE) == 22);

struct TRUEPACE_SERVER_INFO_TYPE {
  uint8_t boIpv4;
  IP_ADDR_NUMB_TYPE tIpv4;
  uint8_t boIpv6;
  IPV6_ADDR_NUMB_TYPE tIpv6;
  char acLbName[80];
};
static_assert(sizeof(TRUEPACE_SERVER_INFO_TYPE) == 102);
#pragma pack(pop)

// The results the sub-tests fill (the two 34-byte result blocks are kept as bytes here).
struct TRUEPACE_RESULT_TYPE {
  uint8_t boMtuValid;
  uint16_t wMtu;
  uint8_t boPingValid;
  uint32_t dwBaseRtt;
  uint8_t a1boRunValid[4];  // bottleneck 1, 2, throughput 1, 2
  uint8_t a1abBlock[2][34];
};

// The Zelvo-hosted test's results (type 36): the ping's figures, the run-valid bytes of the two
// throughput runs and the two 28-byte result blocks (big-endian); the rest in the processor's order.
struct ZELVO_TRUEPACE_RESULT_TYPE {
  uint16_t wIntervalReports;  // 0: interval reports of the throughput runs (the ping: its no-answer reports)
  uint8_t boPingStatistics;   // 2
  uint32_t a1dwRtt[3];        // 4: the ping's round-trip statistics in the order it reports them
  uint32_t dwJitter;          // 16
  uint8_t boPingRun;          // 20
  uint32_t dwBaseRtt;         // 24: microseconds
  uint8_t a1boRunValid[2];    // 28: the run in mode 0 (upload), 29: the other
  uint8_t a1abBlock[2][28];   // 30: upload, 58: download
};
static_assert(offsetof(ZELVO_TRUEPACE_RESULT_TYPE, a1dwRtt) == 4 && offsetof(ZELVO_TRUEPACE_RESULT_TYPE, dwBaseRtt) == 24 &&
              offsetof(ZELVO_TRUEPACE_RESULT_TYPE, a1abBlock) == 30);

// ---- pieces exposed for the table tests ----

// Hours (modulo one day), minutes and seconds of d seconds, as record 142 carries them.
void truepace_split_elapsed(uint64_t d, uint8_t *seconds, uint8_t *minutes, uint16_t *hours);
// The address chosen from a lookup result by the IP preference (0 IPv6 first, 1 IPv4 only, 2 IPv6
// only): 1 IPv6, 0 IPv4, -1 none usable.
int truepace_choose_family(uint8_t preference, const DNSLOOKUP_RESULT_TYPE &result);
// The ping's payload for an IP packet size: size less the headers (28 IPv4, 48 IPv6), 0 below them.
int truepace_ping_payload(bool v6, int size);

// The service's settings: the service domain, and its account for the service's own hosts, from a
// settings file readable by root only; what it does not set keeps the device's defaults.
struct TRUEPACE_SERVICE_TYPE {
  char acDomain[64];
  char acUser[41];
  char acPassword[41];
  uint8_t boAccount;
};
void truepace_read_service(TRUEPACE_SERVICE_TYPE *s);
inline constexpr const char *TRUEPACE_SERVICE_FILE = "/etc/truepace_service.conf";
inline constexpr const char *TRUEPACE_SERVICE_WORD = "truepace";
inline constexpr const char *TRUEPACE_DEFAULT_DOMAIN = "zelvo.net";
inline constexpr const char *TRUEPACE_DEFAULT_USER = "zelvo";
inline constexpr const char *TRUEPACE_DEFAULT_PASSWORD = "83KaroL27";

// The iperf or iperf3 command line of a truepace run (24 slots, the ones a setting does not fill
// passed as empty strings). TCP runs (throughput) set the segment size and the service options; UDP
// runs (bottleneck bandwidth) send at the line rate for a fixed 10 s.
struct TRUEPACE_ARGV_IN_TYPE {
  uint8_t bProgram;  // IPERF_PROGRAM_*
  uint8_t bMode;     // the program's mode
  bool boUdp;
  const char *pcServer;  // "" when no address is given
  uint16_t wPort;
  uint32_t dwDuration;
  uint8_t bStreams;
  uint64_t qwLineRate;  // UDP: bit/s sent
  bool boFastXdsl;      // "-Y" / "-Z"
  bool boV6;
  uint32_t dwMss;
  bool boAuth;
  const char *pcUser;
  uint8_t bTestId;
  const char *pcDesignation;  // nullptr: the model is not in the table
  uint32_t dwSerial;
};
inline constexpr std::size_t TRUEPACE_ARGV_SLOTS = 24;
struct TRUEPACE_ARGV_TYPE {
  char acServer[64], acPort[16], acDuration[16], acStreams[16], acRate[32], acMss[16], acIndex[8];
  char acKeyPath[64], acUser[80], acIdent[64], acSerial[48];
  const char *apcArgv[TRUEPACE_ARGV_SLOTS + 1];
};
void truepace_build_argv(const TRUEPACE_ARGV_IN_TYPE &in, TRUEPACE_ARGV_TYPE *out);

// ---- the sub-test contract (test_truepace_*.cpp) ----

struct TRUEPACE_MAIN_DATA_TYPE;
// The sub-test's bindings to the main machine's data of the context's instance.
struct TRUEPACE_SUBTEST_BIND_TYPE {
  ADT_SM_TYPE **pptSm;
  TIMER_HANDLE_TYPE *ptTimer;
  uint8_t *pbProfile;
  TRUEPACE_RESULT_TYPE *ptResults;
  const uint8_t *pboStopRequested;
  const TRUEPACE_SERVER_ADDRESS_TYPE *ptServer;
  const uint8_t *pbIpMode;
  uint32_t *pdwStage;  // the main machine's stage word: a run that measured both directions sets 4
};
void reg_truepace_path_mtu_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b);
void unreg_truepace_path_mtu_state_machine();
void reg_truepace_bottleneck_bandwidth_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b);
void unreg_truepace_bottleneck_bandwidth_state_machine();
void reg_truepace_throughput_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b);
void unreg_truepace_throughput_state_machine();

// The Zelvo-hosted variant's sub-tests (type 36): the same machines over the variant's own fields.
struct ZELVO_TRUEPACE_PING_BIND_TYPE {
  ADT_SM_TYPE **pptSm;
  TIMER_HANDLE_TYPE *ptTimer;
  ZELVO_TRUEPACE_RESULT_TYPE *ptResults;
  const uint8_t *pboStopRequested;
  const TRUEPACE_SERVER_ADDRESS_TYPE *ptServer;
  const uint8_t *pbIpMode;
};
void reg_zelvo_truepace_ping_state_machine(TEST_CTX_TYPE &ctx, const ZELVO_TRUEPACE_PING_BIND_TYPE &b);
void unreg_zelvo_truepace_ping_state_machine();
// The throughput run's inputs, each through a pointer into the main machine's data.
struct ZELVO_TRUEPACE_TP_BIND_TYPE {
  ADT_SM_TYPE **pptSm;
  TIMER_HANDLE_TYPE *ptTimer;
  const uint8_t *pbProgram;    // 0 iperf, 1 iperf3
  const uint8_t *pbPortTable;  // 20 x u16 port (big-endian), then 20 x {port index, selected}
  const uint16_t *pwDuration;  // seconds
  const uint8_t *pbAccount;    // u8 switch, user name (50 bytes), password (41 bytes)
  const uint8_t *pbStreams;
  const uint16_t *pwMtu;
  ZELVO_TRUEPACE_RESULT_TYPE *ptResults;
  const TRUEPACE_SERVER_ADDRESS_TYPE *ptServer;
  const uint8_t *pbIpMode;
  uint32_t *pdwStage;
};
void reg_zelvo_truepace_throughput_state_machine(TEST_CTX_TYPE &ctx, const ZELVO_TRUEPACE_TP_BIND_TYPE &b);
void unreg_zelvo_truepace_throughput_state_machine();

// A sub-machine made by an earlier registration that its test never unregistered (the test was ended
// from outside): it may be freed when it was the context instance's (its type area is cleared
// since) or its instance runs no type machine any more. Never while another test may still use it.
bool truepace_held_machine_orphaned(TEST_CTX_TYPE &ctx, const ADT_SM_TYPE *held, uint8_t owner);

// MSG_CC_TEST_COMMON to test_ctrl itself for the context's instance: the event, a 38-byte union.
inline constexpr uint8_t TRUEPACE_CC_START = 4, TRUEPACE_CC_STOP = 5, TRUEPACE_CC_ENDED = 6;
inline constexpr std::size_t TRUEPACE_CC_UNION_SIZE = 38;
void truepace_send_msg_cc_test_common(TEST_CTX_TYPE &ctx, uint8_t event, const uint8_t u[TRUEPACE_CC_UNION_SIZE]);
// Whether the message in hand is the expiry of a timer with this handle.
bool truepace_expiry_of(TEST_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE &handle);
