// dns_ctrl: the device's resolver files and its local DNS forwarder.
//
// The IP and PPP layers announce the name servers they learnt and the device's own addresses
// (MSG_CC_DNS_COMMON events 0-3); they are kept in two reference-counted tables, and
// "/etc/resolv.conf" and "/etc/hosts" are written whole from them after every change. Services that
// offer DNS to their clients register as users of the forwarder (event 4); while one is registered
// dnsmasq runs under a ctrl process, is restarted whenever the files change, and is stopped when the
// last user unregisters. A register is answered (event 5) once dnsmasq has run for the settle time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common_lib/adt_ddllist.h"
#include "common_lib/adt_sm.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"

// One name server or own address. Use count 0: free.
struct DNS_ENTRY_TYPE {
  uint8_t bUseCount;
  uint8_t bFamily;     // DNS_FAMILY_IPV4 / DNS_FAMILY_IPV6
  uint8_t abAddr[16];  // IPv4 as IP_ADDR_NUMB_TYPE in the first 4 bytes, IPv6 as IPV6_ADDR_NUMB_TYPE
};
static_assert(sizeof(DNS_ENTRY_TYPE) == 18);

inline constexpr unsigned DNS_NOF_ENTRIES = 20;
inline constexpr uint8_t DNS_FAMILY_IPV4 = 0;
inline constexpr uint8_t DNS_FAMILY_IPV6 = 1;

// MSG_CC_DNS_COMMON events.
enum DNS_CC_EVENT_TYPE : uint8_t {
  DNS_EV_ADD_SERVER = 0,
  DNS_EV_REMOVE_SERVER = 1,
  DNS_EV_ADD_HOST = 2,
  DNS_EV_REMOVE_HOST = 3,
  DNS_EV_DNSMASQ_REGISTER = 4,
  DNS_EV_DNSMASQ_ANSWER = 5,
  DNS_EV_WRITE_RESOLV_CONF = 6,
  DNS_EV_WRITE_RESOLV_CONF_DONE = 7,
};
// MSG_CE_DNSMASQ_COMMON events (ctrl process -> dns_ctrl).
enum DNS_CE_DNSMASQ_EVENT_TYPE : uint8_t { DNSMASQ_EV_STARTED = 0, DNSMASQ_EV_ENDED = 1 };
inline constexpr uint16_t CE_DNSMASQ_COMMON_BODY = 9;

enum DNS_STATE_TYPE : uint32_t {
  DNS_STATE_IDLE,
  DNS_STATE_STARTING,
  DNS_STATE_ACTIVATED,
  DNS_STATE_DEACTIVATING,
  DNS_NOF_STATES,
};

enum DNS_TIMER_ID_TYPE : uint16_t {
  DNS_TIMER_NONE = 0,
  DNS_TIMER_START_GUARD = 1,  // 3 s
  DNS_TIMER_SETTLE = 2,       // 2 s: the forwarder counts as ready at its expiry
  DNS_TIMER_STOP_GUARD = 3,   // 10 s
};
inline constexpr uint32_t DNS_START_GUARD_S = 3;
inline constexpr uint32_t DNS_SETTLE_S = 2;
inline constexpr uint32_t DNS_STOP_GUARD_S = 10;

// The host name under which the forwarder's clients reach the device's own addresses.
inline constexpr const char *DNS_LOCAL_HOST_NAME = "linetester.local";

// A registration waiting for the forwarder to become ready.
struct DNSMASQ_WAITER_TYPE {
  uint8_t abAnswer[17];        // answer union; byte 0 = 1 (registered)
  LX_MSG_CTRL_TYPE tCtrl;      // the request's control block
  uint8_t bRequester;          // requester process
};
static_assert(sizeof(DNSMASQ_WAITER_TYPE) == 29);

struct DNS_CTRL_BLOCK_TYPE {
  DNS_ENTRY_TYPE a1tServer[DNS_NOF_ENTRIES];
  DNS_ENTRY_TYPE a1tHost[DNS_NOF_ENTRIES];
  ADT_SM_TYPE *ptSm;
  TIMER_HANDLE_TYPE tTimer;
  uint16_t wTimerId;           // DNS_TIMER_ID_TYPE of the timer that may be running
  PROGRAM_RECORD_TYPE tDnsmasq;  // the forwarder (from the started report) under its ctrl process
  uint8_t bUsers;              // registered users of the forwarder
  uint8_t boRestartPending;    // the files changed while the forwarder was starting
  uint8_t boRestartAtGuard;    // dnsmasq ended on its own right after its start: start again at the guard's expiry
  ADT_DDLLIST_TYPE *ptWaiters; // DNSMASQ_WAITER_TYPE records in arrival order
};

// The table operations: add or remove one address; false when the table did not change.
bool dns_table_add(DNS_ENTRY_TYPE *table, uint8_t family, const uint8_t *addr16);
bool dns_table_remove(DNS_ENTRY_TYPE *table, uint8_t family, const uint8_t *addr16);
// The files' contents as they are written from the tables.
std::string dns_resolv_conf_text(const DNS_ENTRY_TYPE *servers);
std::string dns_hosts_text(const DNS_ENTRY_TYPE *hosts);

// The process: a cleared block, the machine in IDLE, the two files written.
void dns_init();
// Handles one received message (the caller releases what *msg still holds).
void dns_evaluate_msg(LX_MSG_TYPE **msg);
DNS_CTRL_BLOCK_TYPE *dns_block();

// Row 21's main; never returns.
void dns_message_evaluation();
