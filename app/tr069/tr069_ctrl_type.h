// The control record of the TR-069 process as far as the data model, the CWMP documents and the
// provisioning evaluation use it, the provisioned VoIP record, and the sender seam through which
// the evaluation reports to the other processes. The process keeps one record, reached through
// ptTr069, and wires the seam to its message queues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/timer.h"

// The cwmp namespace of the documents this device builds, and of an ACS until it names its own.
inline constexpr const char *TR069_DEFAULT_URN = "urn:dslforum-org:cwmp-1-3";

inline constexpr unsigned TR069_VOIP_LINES = 10;
inline constexpr std::size_t TR069_VOIP_TEXT_SIZE = 65;  // 64 characters and the terminating zero

// One SIP line of the provisioned VoIP configuration.
struct TR069_VOIP_LINE_TYPE {
  uint8_t boEnabled;                           // 0: its Line instance's Enable is "Enabled"
  char a1cUri[TR069_VOIP_TEXT_SIZE];           // 1
  char a1cAuthUserName[TR069_VOIP_TEXT_SIZE];  // 66
  char a1cAuthPassword[TR069_VOIP_TEXT_SIZE];  // 131
};
static_assert(sizeof(TR069_VOIP_LINE_TYPE) == 196);

// The provisioned VoIP configuration, sent as it stands to sv_ctrl and to the VoIP call tests.
// boValid is 0 or 1 only; its readers elsewhere test it for non-zero.
struct TR069_VOIP_CONF_TYPE {
  uint8_t boValid;                                 // 0: an enabled line has a SIP URI and a user name
  TR069_VOIP_LINE_TYPE a1tLine[TR069_VOIP_LINES];  // 1 + 196 i
  char a1cProxy[TR069_VOIP_TEXT_SIZE];             // 1961
  char a1cStun[TR069_VOIP_TEXT_SIZE];              // 2026
};
static_assert(sizeof(TR069_VOIP_CONF_TYPE) == 2091);
RECORD_OFFSET(TR069_VOIP_CONF_TYPE, a1tLine, 1);
RECORD_OFFSET(TR069_VOIP_CONF_TYPE, a1cProxy, 1961);
RECORD_OFFSET(TR069_VOIP_CONF_TYPE, a1cStun, 2026);

// IP version of a session (eIpVersion).
inline constexpr uint32_t TR069_IP_V4 = 0;
inline constexpr uint32_t TR069_IP_V6 = 1;
inline constexpr uint32_t TR069_IP_NONE = 5;

// Kind of the ACS URL's host (eAcsHostKind).
enum TR069_HOST_KIND : uint8_t {
  TR069_HOST_IPV4 = 0,
  TR069_HOST_IPV6 = 1,
  TR069_HOST_NAME = 2,
  TR069_HOST_NONE = 3,  // no usable URL
};

// Address families of the ACS host (eAcsFamilies).
inline constexpr uint32_t TR069_ACS_V4 = 0;
inline constexpr uint32_t TR069_ACS_V6 = 1;
inline constexpr uint32_t TR069_ACS_BOTH = 2;
inline constexpr uint32_t TR069_ACS_NO_ADDRESS = 5;

inline constexpr unsigned TR069_NOF_TIMERS = 5;
inline constexpr std::size_t TR069_HOST_SIZE = 64;
inline constexpr std::size_t TR069_LOOKUP_DATA_SIZE = 228;

struct TR069_CTRL_TYPE {
  uint8_t boTls;                // the ACS is reached over HTTPS
  char a1cAcsUrl[64];           // ACS URL of the virtual line
  char a1cAcsHostPath[64];      // the ACS URL without its scheme
  char a1cAcsHost[TR069_HOST_SIZE];  // host part of the ACS URL
  uint8_t eAcsHostKind;         // TR069_HOST_KIND
  char a1cConnReqPath[37];    // "/" and 32 lowercase hex digits
  uint32_t dwConnReqPort;     // 7777
  uint8_t bTzSign;            // non-zero adds wTzOffset to the time, 0 subtracts it
  uint16_t wTzOffset;         // seconds
  char a1cRpcMethodName[33];  // the last ACS method that is not supported
  char a1cInformId[33];       // cwmp:ID of the last Inform
  char a1cAcsURN[26];         // cwmp namespace of the ACS
  uint8_t bVlId;              // virtual line of the session
  uint32_t dwIpMode;          // IP mode of the line: 0 IPv4, 1 IPv6, 2 and 3 dual stack, 4 not usable
  char a1cCpeIpv4[16];        // the device's IPv4 address text
  char a1cCpeIpv6[40];        // the device's IPv6 source address towards the ACS, full text
  // The address data of the start request for the name lookup: body bytes 189..196 (IPv4 name
  // servers), 197..244 (IPv6 name servers), 17..20 (own IPv4 address), 21..152 (the four IPv6
  // address records), 153..168 (link-local address) and 169..188 (interface name).
  uint8_t tLookupData[TR069_LOOKUP_DATA_SIZE];
  uint8_t bVoipReqService;    // header byte 6 of the last VoIP-data request
  uint8_t bVoipReqTest;       // header byte 7 of the last VoIP-data request
  TR069_VOIP_CONF_TYPE tVoipConf;
  uint32_t eAcsFamilies;         // TR069_ACS_V4, _V6, _BOTH or _NO_ADDRESS
  char a1cAcsIpv4[16];           // ACS IPv4 address text
  char a1cAcsIpv6[40];           // ACS IPv6 address text
  uint32_t eIpVersion;           // TR069_IP_V4, TR069_IP_V6 or TR069_IP_NONE
  PROGRAM_RECORD_TYPE tDaemon;   // tr069_daemon under its supervisor; reported while it runs
  ADT_SM_TYPE *ptSm;             // the six-state machine
  TIMER_HANDLE_TYPE a1tTimer[TR069_NOF_TIMERS];  // timers 1..5
  uint8_t boGiveUp;              // give the session up at the next retry-timer expiry
  uint8_t boStopRetry;           // stop retrying the Inform
  uint8_t bRetryIndex;           // failed transfers, index into the retry delays
  uint8_t boConnReqSession;      // the session was opened by a connection request
  uint8_t boVoipReqPending;      // a VoIP-data request waits for the end of the session
  uint8_t boLineInfoSet;         // the ACS set the line information in this session
  uint8_t boLineIdSet;           // ... the line id
  uint8_t boSessionCategorySet;  // ... the session category
  uint8_t bSessionCategory;      // mapped session category
  uint8_t boDisabledByAcs;       // the ACS set its own URL to the empty string
  uint8_t boCertOk;              // the ACS certificate passed the checks
  uint8_t bCertError;            // certificate error 1..6
  uint8_t boInformIdOk;          // the InformResponse carried the Inform's cwmp:ID
  uint8_t boHttpError;           // the session ended on a transfer or HTTP failure
  uint8_t boHttpStatusValid;     // wHttpStatus holds a status to report
  uint16_t wHttpStatus;          // HTTP status of a failed answer
  uint8_t boLookupDone;          // the ACS address result arrived
  ALL_CONF_TYPE tConf;           // this process's configuration copy
};

extern TR069_CTRL_TYPE *ptTr069;

// What one message's handling runs on: the message in hand and its type as the dispatch read it.
// A handler that passes the buffer on leaves NULL here; the process main releases what is left.
struct TR069_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;
  uint16_t wType = 0;
};

// What the evaluation sends. The process fills every member with its message builders; tests
// record the calls.
inline constexpr std::size_t TR069_IND_DATA_SIZE = 281;
struct TR069_SENDER_TYPE {
  // MSG_MC_VL_TR069_IND to the menu: event and the 281 data bytes for the virtual line.
  void (*pfnIndication)(uint8_t bEvent, const uint8_t *pbData, uint8_t bVlId);
  // EVENT_CC_TR069_DONE to vl_ctrl.
  void (*pfnDone)(uint8_t boSuccess, uint8_t bVlId, uint8_t bResultKind, uint8_t bCodeClass, uint8_t bCategory);
  // EVENT_CC_TR069_VOIP_CONF_RESP with the record, to the destination process with header bytes 6
  // (service slot) and 7 (test index).
  void (*pfnVoipConfResp)(uint8_t bDestination, uint8_t bService, uint8_t bTest, const TR069_VOIP_CONF_TYPE *ptConf);
  // One configuration item to the menu.
  void (*pfnConfigurationItem)(const CONFIGURATION_ITEM_TYPE *ptItem);
};

// The seam in use; until a sender is set nothing is sent (and each dropped report is logged).
void tr069_set_sender(const TR069_SENDER_TYPE *ptSender);
const TR069_SENDER_TYPE *tr069_sender();
