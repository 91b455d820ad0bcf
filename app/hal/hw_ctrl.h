// Hardware-controller records.
//
// Every piece of line hardware that hal_ctrl drives is one hardware controller: a static record that
// names the outside control program serving the hardware, the message queue (IpcId) through which
// that program joins the message system, the hardware attributes of the line, seven action lists
// (which other controllers must act before and after the line opens or closes) and an operation
// table through which hal_ctrl drives the controller's own state machine. The records are built once
// by hw_init when the first full configuration has arrived and are never freed; what a controller
// keeps per open lives behind pvHwSpecificMem between fpStart and fpStop.
//
// A medium controller fills the operation table (hw_ctrl_funcs.h, shared with the counter sources
// below hal) in its <name>_hw_func_init; its state machine and private record belong to that
// controller's own files.
#pragma once

#include <cstdint>

#include "common_lib/adt_ddllist.h"
#include "common_lib/hardware_functions/source/hw_ctrl_funcs.h"
#include "common_lib/program_record.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/messages.h"

struct HW_CTRL_TYPE;

// ---- action lists ----

enum HW_ACTION_ID_TYPE : uint32_t {
  HW_ACTION_OPEN = 0,       // open request arrived, before it goes to the program
  HW_ACTION_OPENED = 1,     // program reported the line open, before pl_ctrl is told
  HW_ACTION_CLOSE = 2,      // close request arrived, before it goes to the program
  HW_ACTION_CLOSED = 3,     // program reported the line closed, before pl_ctrl is told
  HW_ACTION_RECONNECT = 4,  // reconnect request (event 12) while the line is open
  HW_ACTION_SPECIAL_5 = 5,  // controller-specific
  HW_ACTION_SPECIAL_6 = 6,  // controller-specific
};
inline constexpr uint32_t HW_ACTION_NOF_LISTS = 7;

enum HW_ACTION_STATE_TYPE : uint32_t {
  HW_ACTION_STATE_IDLE = 0,     // not started
  HW_ACTION_STATE_RUNNING = 1,  // a step was sent, its answer is awaited
  HW_ACTION_STATE_DONE = 2,     // every step answered
};

// One step, copied into the step list: send eEvent to the controller eIpcId, wait for eEvent + 1.
struct HW_ACTION_STEP_TYPE {
  uint32_t eEvent;
  uint32_t eIpcId;
};

struct HW_ACTION_KIND_TYPE {
  uint32_t eActionId;
  uint32_t eState;
  ADT_DDLLIST_TYPE *ptStepList;  // NULL until the first step is added; the cursor is the step in progress
};

// ---- hardware attributes ----

inline constexpr unsigned HW_CTRL_IF_NAME_SIZE = 20;
inline constexpr const char *HW_CTRL_NO_IF_NAME = "if_no_name";
inline constexpr uint8_t HW_CTRL_NO_SWITCH_PORT = 255;

struct HW_CTRL_HW_ATTR_TYPE {
  uint8_t bSwitchPort;     // port of the line on the Ethernet switch, 255 none
  uint16_t wVlanId;        // VLAN of the base interface on caIfName, 0: caIfName itself
  uint32_t dwSpare;        // preset 0; the Ethernet switch controller copies it into its requests
  HW_ACTION_KIND_TYPE a1tActionKind[HW_ACTION_NOF_LISTS];
  char caIfName[HW_CTRL_IF_NAME_SIZE];
  uint32_t eHwAccessProcId;  // queue through which the program reaches the hardware; 76 none
};

// ---- the record ----

enum HW_CTRL_STATE_TYPE : uint32_t {
  HW_CTRL_STATE_IDLE = 0,
  HW_CTRL_STATE_CTRL_START = 1,
  HW_CTRL_STATE_CTRL_STARTED = 2,
  HW_CTRL_STATE_CTRL_STOP = 3,
  HW_CTRL_STATE_CTRL_STOPPED = 4,
};

enum HW_CTRL_STATS_SOURCE_ID_TYPE : uint32_t {
  HW_CTRL_STATS_SOURCE_SDRV = 0,
  HW_CTRL_STATS_SOURCE_ETH_SW = 1,
  HW_CTRL_STATS_SOURCE_FPGA = 2,
};
inline constexpr uint32_t HW_CTRL_NOF_STATS_SOURCES = 3;

// Owner kinds (bInstTypeId), the numbers of the HAL instance kinds.
inline constexpr uint8_t HW_INST_PL = 0;
inline constexpr uint8_t HW_INST_TEST = 3;
inline constexpr uint8_t HW_INST_STARTUP = 12;
inline constexpr uint8_t HW_INST_MODUL = 15;

inline constexpr unsigned HW_CTRL_NAME_SIZE = 16;
inline constexpr uint32_t HW_CTRL_OPTION_PCB_NONE = 8;
inline constexpr uint32_t HW_CTRL_VIRTUAL_DEV_NONE = 11;

struct HW_CTRL_TYPE {
  char caName[HW_CTRL_NAME_SIZE];  // "tXdsl" ... at most 15 characters
  uint8_t bInstTypeId;             // kind of the HAL instance that owns the controller now
  uint8_t bInstId;                 // its number
  SPAWN_TYPE tSpawn;               // the outside program and its options, or the function run instead
  uint8_t bNofExtraArgs;           // arguments the start appended to tSpawn, stripped when the program ended
  uint32_t eIpcId;                 // the program's queue; 0: the record is not routed
  uint32_t eProcState;             // 0 no program, 1 spawned, 2 the program reported ready
  PROGRAM_RECORD_TYPE tRun;        // the worker (the outside program) under its control process
  uint32_t eWorkerState;           // 0 none, 1 spawned, 2 the control process reported the start
  uint32_t eHwCtrlState;           // HW_CTRL_STATE_TYPE
  ADT_DDLLIST_TYPE *ptObserverList;  // the HAL instances that use the controller
  uint8_t boBridged;               // member of a bridge: the base VLAN comes from the bridge table
  uint8_t boBridgeVlanOffset;      // in a bridge the base VLAN is the bridge VLAN + 1
  uint32_t eStatsSource;           // HW_CTRL_STATS_SOURCE_ID_TYPE
  uint32_t dwStatsIndex;
  uint8_t boNeedsPower;            // the plug-in module must be powered first
  uint32_t dwOptionPcb;            // preset 8 (none)
  uint32_t dwVirtualDev;           // preset 11 (none)
  HW_CTRL_HW_ATTR_TYPE tHwAttr;
  void *pvHwSpecificMem;           // the controller's private state between fpStart and fpStop
  HW_CTRL_FUNCS_TYPE tFuncs;
  HW_CTRL_FUNC_INIT_FN fpFuncInit;  // the <name>_hw_func_init the board applied, NULL for none
};

// ---- dependency lists ----

inline constexpr uint8_t HW_CTRL_MAX_HW_DEPENDENCIES = 10;

struct HW_CTRL_DEP_ENTRY_TYPE {
  HW_CTRL_TYPE *ptHwCtrl;
  uint8_t boObserving;  // kept by the HAL instance that walks the list
  uint8_t abSpare[3];
};

// The caller clears the whole list before asking for it.
struct HW_CTRL_DEP_TYPE {
  uint8_t bCurHw;   // spare here; the HAL instance keeps its walk index in it
  uint8_t bNofHw;
  HW_CTRL_DEP_ENTRY_TYPE a1tHwList[HW_CTRL_MAX_HW_DEPENDENCIES];
};

// hal_ctrl's table of dependency getters.
struct HAL_HW_DEP_METHODS_TYPE {
  void (*fpGetDepPl)(uint8_t ePlType, HW_CTRL_DEP_TYPE *ptHwDep);
  void (*fpGetDepTest)(uint8_t eTestType, HW_CTRL_DEP_TYPE *ptHwDep);
  void (*fpGetDepStat)(uint8_t bStatId, HW_CTRL_DEP_TYPE *ptHwDep);
  void (*fpAddHalInfoStat)(bool boWithoutIndex, const HW_CTRL_TYPE *ptHwCtrl, uint8_t *pbKey5);
  // Module-common events 0 and 7; nothing fills them on this board.
  void (*fpModulEvent0)(uint32_t dwValue, uint8_t *pbBlock12);
  void (*fpModulEvent7)(uint32_t dwValue, uint8_t *pbBlock12);
};

// The board's start-up and system-controller dependencies; the board table fills neither.
struct HAL_HW_FUNCS_TYPE {
  void (*fpGetDepStartup)(uint8_t bStep, HW_CTRL_DEP_TYPE *ptHwDep);
  void (*fpGetDepSys)(uint8_t bInstance, HW_CTRL_DEP_TYPE *ptHwDep);
};

// ---- the board ----

enum HW_INIT_STAGE_TYPE : uint32_t {
  HW_INIT_STAGE_EARLY = 0,
  HW_INIT_STAGE_STARTUP = 1,
  HW_INIT_STAGE_CONFIGURED = 2,
};

// Stages 0 and 1 have no work on this board (0); stage 2 builds the records and the route table (1);
// any other stage is logged (0).
int hw_init(uint32_t eHwInitStage, HAL_HW_FUNCS_TYPE *ptHwFuncs);
void hw_init_dep_methods(HAL_HW_DEP_METHODS_TYPE *ptMethods);

// The record serving a queue, NULL when none. A word from a message body is checked: 76 and above
// give NULL.
HW_CTRL_TYPE *hw_get_hw_ctrl(uint32_t eIpcId);
HW_CTRL_TYPE *hw_get_hw_ctrl_hal_attr(uint32_t eIpcId);
HW_CTRL_HW_ATTR_TYPE *hw_get_hw_ctrl_hw_attr(uint32_t eIpcId);

using HW_CTRL_ROUTE_TABLE = HW_CTRL_TYPE *[NOF_IPC_IDS];
// The process's route table (filled by hw_init stage 2).
HW_CTRL_ROUTE_TABLE &hw_route_table();
void hw_common_hwctrl_route_add(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_ROUTE_TABLE &table);
HW_CTRL_TYPE *hw_common_hwctrl_route_del(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_ROUTE_TABLE &table);
void _hw_common_ctrl_add(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_DEP_TYPE *ptHwDep);

void hw_get_dep_pl(uint8_t ePlType, HW_CTRL_DEP_TYPE *ptHwDep);
void hw_get_dep_test(uint8_t eTestType, HW_CTRL_DEP_TYPE *ptHwDep);
void hw_get_dep_stat(uint8_t bStatId, HW_CTRL_DEP_TYPE *ptHwDep);
// Key bytes 1-4: 0 or dwStatsIndex (big-endian); byte 0: the switch port for switch counters.
void hw_add_hal_info_stat(bool boWithoutIndex, const HW_CTRL_TYPE *ptHwCtrl, uint8_t *pbKey5);

// SIGTERM to the control process and the worker of every controller that is not idle, each waited
// for; walks the route table from 75 down to 14.
void hw_killall();

// The access selected in hal_ctrl's configuration copy.
bool check_adsl_mode_is_selected();
bool check_vdsl_mode_is_selected();
bool check_vdsl_bonding_mode_is_selected();
bool check_shdsl_mode_is_selected();

// The 30 records of the board, in board-table order (for the statistics sources and for tests).
inline constexpr unsigned HW_NOF_BOARD_RECORDS = 30;
HW_CTRL_TYPE *hw_board_record(unsigned index);
HW_CTRL_TYPE *hw_board_record_by_name(const char *name);
