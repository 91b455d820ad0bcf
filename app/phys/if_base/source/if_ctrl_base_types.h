// The interface types this system serves: their initialisers, which PhysModuleTable names. An
// initialiser makes the instance's machine the first time, registers the type's states, resets the
// type's own fields and sets ptBaseInstanceData.
#pragma once

#include "phys/if_base/source/if_ctrl_base_main.h"

// Ethernet ports (if_ctrl_base_eth.cpp).
void reg_if_ctrl_base_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);

// The measurement ports without a network interface of their own (if_ctrl_base_meas.cpp).
void reg_if_ctrl_base_lte_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_otdr_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_cu_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_e1_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_opm_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_fms_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_ravell_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_off_sfp_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_tel_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_bluetooth_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_cal_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_rpf_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
