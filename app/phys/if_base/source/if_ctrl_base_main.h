// if_ctrl_base_main, the process of row 11: the base interfaces of the physical lines (an Ethernet
// port, a DSL data path, a GPON link, a WLAN, the pseudo interface of a measurement port) on which
// if_ctrl builds the interfaces of the virtual lines.
//
// if_ctrl asks for the base of a virtual line and releases it with MSG_CC_IF_COMMON event 2. The
// process keeps one request record per virtual line, shares one base instance between every virtual
// line that asks for the same physical line and platform, picks the interface type of a new base
// from PhysModuleTable and runs the type's state machine; it answers with event 3 (name and MAC
// address) once the base is up or down, and with event 4 when an active base was lost. The outside
// programs of the types report through the own queue (MSG_CE_IF_COMMON).
//
// One thread: a message is handled to its end before the next. The state handlers of the types get
// the context: the message in hand and the instance whose machine runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/program_record.h"
#include "common_lib/line_context.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"

// ---- the state ids every interface type registers, in this order ----
enum IF_CTRL_BASE_STATE_TYPE : uint32_t {
  IF_CTRL_BASE_INTERFACE_STATE_IDLE = 0,
  IF_CTRL_BASE_INTERFACE_STATE_STARTING = 1,
  IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED = 2,
  IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING = 3,
  IF_CTRL_BASE_INTERFACE_STATE_STOPPING = 4,
  IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL = 5,
  IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL = 6,
  IF_CTRL_BASE_INTERFACE_STATE_RECONFIGURE = 7,
};
inline constexpr uint32_t IF_CTRL_BASE_NOF_STATES = 8;    // room in every machine
inline constexpr uint32_t IF_CTRL_BASE_NOF_5_STATES = 5;  // registered by the 5-state variant

// The message in hand and the base instance whose machine runs.
struct IF_CTRL_BASE_INSTANCE_TYPE;
using IF_BASE_CTX_TYPE = LINE_CONTEXT_TYPE<IF_CTRL_BASE_INSTANCE_TYPE>;

// One handler per state in slot order (idle, starting, activated, deact_awaiting, stopping, and for
// 8-state types starting_additional, stopping_additional, reconfigure).
struct IF_CTRL_BASE_HANDLERS_TYPE {
  void (*a1fpState[IF_CTRL_BASE_NOF_STATES])(const IF_BASE_CTX_TYPE &ctx);
  uint32_t dwNofStates;  // 8, or 5 for the 5-state variant
};

// ---- records ----

inline constexpr size_t IF_NAME_SIZE = 20;        // interface names in messages and instances
inline constexpr size_t IF_NAME_MAX = 15;         // what the kernel takes (IFNAMSIZ - 1)
inline constexpr uint8_t IF_BASE_NO_PL = PL_TYPE_NONE;
inline constexpr uint16_t IF_BASE_NO_PLATFORM = 255;
inline constexpr uint8_t IF_BASE_NO_ACCESS = 22;
inline constexpr uint16_t IF_BASE_DEVICE_PLATFORM = 8;  // this device's platform bit

// The request of one virtual line.
struct IF_CTRL_BASE_REQUEST_TYPE {
  uint32_t ePhysicLineId;  // 38: none
  uint16_t wPlatform;      // 255: none
  uint32_t eAccess;        // 22: none
  uint8_t bVpi;            // 0: none
  uint16_t wVci;           // 0: none
};

// The ATM fields of the xDSL and SHDSL bases.
struct IF_CTRL_BASE_ATM_TYPE {
  uint8_t bVpi;
  uint16_t wVci;
  uint8_t bEncapsulation;  // virtual-line configuration byte 43
  PROGRAM_RECORD_TYPE tRun;  // the ATM program under its control process
};

// The fields of the eth type.
struct IF_CTRL_BASE_ETH_TYPE {
  uint8_t bBond;             // nonzero: bond the port into bond0
  uint8_t bLldp;             // 1: run lldpad
  PROGRAM_RECORD_TYPE tLacp;  // lacp_helper under its control process
  PROGRAM_RECORD_TYPE tLldp;  // lldpad under its control process
  char acVlDir[60];          // "/home/vl_id__%02d" of the first virtual line
  char acLldpConf[63];       // "%s/lldpadpassive.conf"
};

// The fields of the wlan type while it is the access point.
struct IF_CTRL_BASE_WLAN_TYPE {
  uint8_t boLaunched;        // the control process of hostapd was started
  PROGRAM_RECORD_TYPE tRun;  // hostapd under that control process
  uint8_t boAccessPoint;     // this start made the device the access point
  char acConf[64];           // "/home/vl_id__25/hostapd.conf"
};

struct IF_CTRL_BASE_INSTANCE_TYPE {
  ALL_CONF_TYPE *ptAllConf;
  ADT_SM_TYPE *ptSm;               // made by the type's initialiser
  uint32_t ePhysicLineId;
  uint32_t eAccess;                // request byte 37
  uint16_t wPlatform;              // request bytes 38-39
  uint32_t dwFirstVl;              // the virtual line whose request made the base
  uint8_t bReleasingVl;            // the virtual line whose release started the stop
  uint8_t bMacOffset;
  char acSavedPortName[IF_NAME_SIZE];  // eth while bonded: the port's own name
  char acIfName[IF_NAME_SIZE + 1];     // what the answers carry (request bytes 17-36)
  uint8_t abMac[6];
  uint8_t bMtu1590;                // 1: up with the chosen MAC and MTU 1590
  uint8_t bStartResult;            // 1: the base came up
  uint8_t bStopResult;             // 1: the base went down cleanly
  TIMER_HANDLE_TYPE tTimer;
  uint8_t bTransport;              // request byte 40
  uint32_t dwProcess;              // request bytes 41-44
  uint8_t bDeviceRemoved;          // release byte 45
  IF_CTRL_BASE_ATM_TYPE tAtm;
  uint8_t bVariant;                // the row of the type's own table that the initialiser chose
  uint8_t boProgramStarted;        // adsl: the ATM bridge program was started
  uint8_t boWaitingForCircuit;     // shdsl: the circuit request is not answered yet
  IF_CTRL_BASE_ETH_TYPE tEth;
  IF_CTRL_BASE_WLAN_TYPE tWlan;
  const IF_CTRL_BASE_HANDLERS_TYPE *ptHandlers;  // the type's, registered with its machine
};

// An interface type: its name and initialiser (NULL for a type this system does not serve yet).
struct IF_CTRL_BASE_TYPE_TYPE {
  const char *pcName;
  void (*fpInit)(IF_CTRL_BASE_INSTANCE_TYPE *inst);
};

// A row of PhysModuleTable.
inline constexpr uint8_t IF_BASE_FROM_VPI_VCI_LIST = 0xFF;  // eInstance of the ADSL-over-ATM rows
struct PHYS_MODULE_ENTRY_TYPE {
  uint8_t ePhysicLineId;
  uint16_t wMask;                  // device platforms the row serves (bits 1, 2, 4, 8, 16)
  uint16_t wPlatform;
  uint8_t bAccess;
  const IF_CTRL_BASE_TYPE_TYPE *ptType;
  uint8_t eInstance;               // the base instance: its physical-line type, or the VPI/VCI list
};
inline constexpr size_t IF_BASE_NOF_ROWS = 82;
extern const PHYS_MODULE_ENTRY_TYPE PhysModuleTable[IF_BASE_NOF_ROWS];

// ---- process state ----

extern IF_CTRL_BASE_REQUEST_TYPE a1tIfBaseRequest[NOF_VIRTUAL_LINES];
extern IF_CTRL_BASE_INSTANCE_TYPE a1tIfBaseInstance[MAX_PL_TYPE];
extern ALL_CONF_TYPE *const ptIfBaseConf;
extern uint8_t bIfBaseMacOffsetCounter;

// ---- message layouts ----

// MSG_CC_IF_COMMON (43-byte body): the request and release of if_ctrl, and the answers.
inline constexpr uint16_t IF_CC_IF_COMMON_BODY = 43;
inline constexpr size_t IF_REQ_UP_AT = 16;        // 1 request, 0 release; the answer's result
inline constexpr size_t IF_REQ_NAME_AT = 17;      // 20 characters; the answer's name
inline constexpr size_t IF_REQ_ACCESS_AT = 37;    // the answer's MAC from here (6 bytes)
inline constexpr size_t IF_REQ_PLATFORM_AT = 38;  // u16
inline constexpr size_t IF_REQ_TRANSPORT_AT = 40;
inline constexpr size_t IF_REQ_PROCESS_AT = 41;   // u32
inline constexpr size_t IF_REQ_REMOVED_AT = 45;   // release: the device is gone
inline constexpr size_t IF_ANSWER_MAC_AT = 37;
enum IF_CC_IF_EVENT_TYPE : uint8_t { IF_EV_BASE = 2, IF_EV_BASE_ANSWER = 3, IF_EV_BASE_LOST = 4 };

// MSG_CE_IF_COMMON (15-byte body): reports of the control processes of the types.
inline constexpr uint16_t IF_CE_IF_COMMON_BODY = 15;
inline constexpr size_t IF_CE_PID_AT = 16;       // u32
inline constexpr size_t IF_CE_STATUS_AT = 20;    // u32 wait status (end reports)
inline constexpr size_t IF_CE_DATA_AT = 24;      // type data
inline constexpr size_t IF_CE_DATA_SIZE = 14;    // bytes 16-29
enum IF_CE_IF_EVENT_TYPE : uint8_t {
  IF_CE_ATM_STARTED = 0,
  IF_CE_ATM_ENDED = 1,
  IF_CE_HOSTAPD_STARTED = 4,
  IF_CE_HOSTAPD_ENDED = 5,
  IF_CE_LACP_STARTED = 6,
  IF_CE_LACP_ENDED = 7,
  IF_CE_LLDPAD_STARTED = 8,
  IF_CE_LLDPAD_ENDED = 9,
};

// MSG_MC_PL_COMMON (149-byte body) to the menu: a base interface's MAC address.
inline constexpr uint16_t IF_MC_PL_COMMON_BODY = 149;
inline constexpr size_t IF_MC_PL_MAC_AT = 16;
inline constexpr size_t IF_MC_PL_KIND_AT = 22;

// ---- operations the interface types use ----

// The instance of a virtual line's request; NULL (logged) when none serves it.
IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_get_instance(uint8_t vl);
// Event 3 to if_ctrl for the virtual line: up 1 carries the start result, 0 the stop result.
void if_ctrl_base_main_send_base_name(uint8_t vl, const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up);
// Answers every virtual line waiting on the instance (up 0 also clears their records).
void if_ctrl_base_main_send_pending_requests(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up);
// The same for the ATM types, matched by VPI and VCI.
void if_ctrl_base_main_send_pending_requests_VPI_VCI(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up);
// Answers the lines of an instance that went down (up 0, their records cleared), matched as the
// type keeps them (by VPI and VCI or by line). A line whose base never came up hears 0 whatever the
// take-down did: a stop result of 1 would read as "base up" to a line still waiting for its start.
void if_ctrl_base_main_send_gone(IF_CTRL_BASE_INSTANCE_TYPE *inst, bool by_vpi_vci);
// Resets the request record of the instance's first virtual line.
void if_ctrl_base_main_release_instance(IF_CTRL_BASE_INSTANCE_TYPE *inst);
// The VPI/VCI list of the ADSL-over-ATM bases.
IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_add_vpivci_instance(uint8_t vpi, uint16_t vci);
IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_get_vpivci_instance(uint8_t vpi, uint16_t vci);
void if_ctrl_base_main_del_vpivci_instance(uint8_t vpi, uint16_t vci);
size_t if_ctrl_base_main_vpivci_count();

// Makes the instance's machine the first time and registers the type's handlers (kept for the
// whole life of the process).
void if_ctrl_base_register_states(IF_CTRL_BASE_INSTANCE_TYPE *inst, const IF_CTRL_BASE_HANDLERS_TYPE &h);
void if_ctrl_base_set_state(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state);
// Set and run with the message in hand, or with none.
void if_ctrl_base_goto_state(const IF_BASE_CTX_TYPE &ctx, IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state);
void if_ctrl_base_goto_state(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state);
uint32_t if_ctrl_base_state(const IF_CTRL_BASE_INSTANCE_TYPE *inst);

// The instance timer: id and the first virtual line in the handle, then started; stopped only
// while it runs.
void if_ctrl_base_start_timer(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint16_t id, uint32_t seconds);
void if_ctrl_base_stop_timer(IF_CTRL_BASE_INSTANCE_TYPE *inst);

// The process a request named (request bytes 41-44) as a message address; false (logged) when it
// names none (0, the timer service, is none) or names this process itself.
bool if_ctrl_base_process_ok(uint32_t process);

// Statistics of a base interface: register (0) or unregister (1) with hal_ctrl.
void if_ctrl_base_send_statistics(const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t event);

// A signal to an outside program of a type: only to the reported program while it is the child of
// the control process that started it; anything else is logged and not sent. True when sent.
bool if_ctrl_base_signal_program(const PROGRAM_RECORD_TYPE *run, int sig, const char *what);

// An interface name from a message: 1 to 15 of [A-Za-z0-9._-], not "." or "..".
bool if_ctrl_base_name_valid(const char *name, size_t size);

// ---- bring-up and MAC addresses ----

enum IF_UP_DOWN_TYPE : uint8_t { IF_UP = 0, IF_DOWN = 1 };
// Up with the chosen MAC (and MTU 1590 where the instance asks for it), or down.
bool if_ctrl_base_main_set_interface_and_mac_address(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t bUpDown,
                                                     const char *name);
// Up with the address the kernel has (reported to the menu), or down.
bool if_ctrl_base_main_set_interface(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t bUpDown, const char *name);
// The derived MAC of the instance (device MAC, byte 3 raised by the service list of its first
// virtual line), written into it.
void if_ctrl_base_main_calc_mac_address(IF_CTRL_BASE_INSTANCE_TYPE *inst);
// One line "xx:xx:xx:xx:xx:xx" of an address file into 6 bytes; false when it is no such line.
bool if_ctrl_base_parse_address_line(const char *line, size_t size, uint8_t mac[6]);
// MSG_MC_PL_COMMON with the MAC and the address kind to the menu.
void if_ctrl_base_send_mc_pl_common(const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t kind);

// ---- the process ----

// The process main of row 11; never returns.
void if_ctrl_base_main_comm_message_evaluation();
// Sets the process state up as at its start (the loop calls it once).
void if_ctrl_base_main_init();
// The handling of a received message; neither receives nor releases it (a parked request is taken
// over and *msg set to NULL).
void if_ctrl_base_main_dispatch(LX_MSG_TYPE **msg);
// Frees every machine, list element and parked request (tests and fuzzing).
void if_ctrl_base_main_free_all();
size_t if_ctrl_base_main_parked_count();

// The selected access profile of the process's configuration copy; NULL while none is selected.
const ACCESS_PROFILE_TYPE *if_ctrl_base_access_profile();

// Log lines: the tag and the function.
void if_base_log(const char *tag, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define IFBM_LOG(...) if_base_log("IFBM", __LINE__, __func__, __VA_ARGS__)
#define IFBE_LOG(...) if_base_log("IFBE", __LINE__, __func__, __VA_ARGS__)
#define IFHW_LOG(...) if_base_log("IFHW", __LINE__, __func__, __VA_ARGS__)
