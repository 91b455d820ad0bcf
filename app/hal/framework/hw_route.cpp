// The route table from IpcId to controller record, dependency-list entries, and stopping every
// controller's programs.
#include "common_lib/program_record.h"
#include "hal/framework/hw_common.h"
#include "hal/hw_ctrl.h"

namespace {

// One route table for the process, indexed by IpcId. It is zero-initialised, so every row stays
// empty until hw_common_hwctrl_route_add fills it.
HW_CTRL_ROUTE_TABLE g_route = {};

// Lowest IpcId an outside program's queue can have; the rows below are hal_ctrl's neighbours.
constexpr uint32_t FIRST_PROGRAM_ROW = IPC_HAL_CTRL;

}  // namespace

HW_CTRL_ROUTE_TABLE &hw_route_table() { return g_route; }

// The IpcId may be a word from a message body, so NOF_IPC_IDS and above give NULL instead of
// reading past the table.
HW_CTRL_TYPE *hw_get_hw_ctrl(uint32_t eIpcId) { return eIpcId < NOF_IPC_IDS ? g_route[eIpcId] : nullptr; }

HW_CTRL_TYPE *hw_get_hw_ctrl_hal_attr(uint32_t eIpcId) { return hw_get_hw_ctrl(eIpcId); }

HW_CTRL_HW_ATTR_TYPE *hw_get_hw_ctrl_hw_attr(uint32_t eIpcId) {
  HW_CTRL_TYPE *r = hw_get_hw_ctrl(eIpcId);
  return r != nullptr ? &r->tHwAttr : nullptr;
}

void hw_common_hwctrl_route_add(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_ROUTE_TABLE &table) {
  const uint32_t id = ptHwCtrl->eIpcId;
  // IpcId 0 marks a record that is not routed, so it is skipped without a log line.
  if (id == 0) return;
  if (id >= NOF_IPC_IDS) {
    HW_COMMON_LOG("hwctrl<%s> has IpcId<%d> outside the route table", ptHwCtrl->caName, static_cast<int>(id));
    return;
  }
  // The first record added for an IpcId keeps the row; a later record naming the same IpcId is
  // logged and left out.
  if (table[id] != nullptr) {
    HW_COMMON_LOG("an hwctrl<%s> is already set for IpcId<%d>, unable to add requested hwctrl<%s>", table[id]->caName,
                  static_cast<int>(id), ptHwCtrl->caName);
    HW_COMMON_LOG("this error is likely to happen if more than one hwctrl reference the same IpcId");
    return;
  }
  if (!spawn_check_proc_set(&ptHwCtrl->tSpawn)) {
    HW_COMMON_LOG("no valid process info in hwctrl<%s>, specify spawn", ptHwCtrl->caName);
    return;
  }
  table[id] = ptHwCtrl;
}

HW_CTRL_TYPE *hw_common_hwctrl_route_del(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_ROUTE_TABLE &table) {
  const uint32_t id = ptHwCtrl->eIpcId;
  // Clears the row whatever record it held and returns that occupant, which is NULL when the row
  // was empty.
  if (id >= NOF_IPC_IDS) return nullptr;
  HW_CTRL_TYPE *old = table[id];
  table[id] = nullptr;
  return old;
}

void _hw_common_ctrl_add(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_DEP_TYPE *ptHwDep) {
  // The first free entry takes the record and bNofHw counts it; when every entry is taken, the
  // record is logged and not added.
  for (HW_CTRL_DEP_ENTRY_TYPE &e : ptHwDep->a1tHwList) {
    if (e.ptHwCtrl == ptHwCtrl) {
      HW_COMMON_LOG("HwCtrl<%s>:   registered multiple times", ptHwCtrl->caName);
      continue;
    }
    if (e.ptHwCtrl == nullptr) {
      e.ptHwCtrl = ptHwCtrl;
      ++ptHwDep->bNofHw;
      return;
    }
  }
  HW_COMMON_LOG("HwCtrl<%s>:   unable to add, consider to increase HW_CTRL_MAX_HW_DEPENDENCIES", ptHwCtrl->caName);
}

void hw_killall() {
  // Walks down from the highest IpcId to hal_ctrl's own row, skipping empty rows and idle
  // controllers, and ends each remaining program through its program record.
  for (uint32_t id = MAX_IPC_ID; id >= FIRST_PROGRAM_ROW; --id) {
    HW_CTRL_TYPE *r = g_route[id];
    if (r == nullptr || r->eHwCtrlState == HW_CTRL_STATE_IDLE) continue;
    program_end_with_owner(&r->tRun);
  }
}
