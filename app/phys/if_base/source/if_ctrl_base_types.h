// The interface types this system serves: their initialisers, which PhysModuleTable names. An
// initialiser makes the instance's machine the first time, registers the type's states and resets
// the type's own fields.
#pragma once

#include "phys/if_base/source/if_ctrl_base_main.h"

// ADSL over ATM with br2684ctl, and over the plug-in module (if_ctrl_base_adsl.cpp).
void reg_if_ctrl_base_adsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_adsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_adsl_vr9_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_adsl_imx6_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);

// SHDSL (if_ctrl_base_shdsl.cpp).
void reg_if_ctrl_base_shdsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_shdsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);

// Lines whose interface exists already (if_ctrl_base_line.cpp).
void reg_if_ctrl_base_vdsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_gfast_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_gfast_vr9_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_gfast_sck_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_vdsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_gfast_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_vdsl_imx6_bcm_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_gpon_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_ghn_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_usb_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_intern_eth_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);
void reg_if_ctrl_base_eth_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);

// WLAN (if_ctrl_base_wlan.cpp).
void reg_if_ctrl_base_wlan_sm(IF_CTRL_BASE_INSTANCE_TYPE *inst);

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
