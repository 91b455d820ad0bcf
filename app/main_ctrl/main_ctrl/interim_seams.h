// Seams to parts of the system that are built beside main_ctrl. Each names what takes its place;
// nothing else in main_ctrl knows how it is served today.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

inline constexpr unsigned DEVICE_RECORD_SIZE = 185;

// Applies a configuration message to main_ctrl's own copy and re-types the buffer into its
// internal form. INTERIM: re-types without applying and keeps only the device record; becomes
// set_received_configuration(IPC_MAIN_CTRL, msg, &own copy) with the configuration library.
int main_ctrl_apply_configuration(LX_MSG_TYPE *msg);

// The device record (DEVICE_CONFIG_TYPE, 185 bytes) of the own copy; all zero until the menu sent
// one. INTERIM: the copy kept by main_ctrl_apply_configuration.
const uint8_t *main_ctrl_device_record();

// Ends the application. INTERIM: sends MSG_KERDOSEM_CLEANUP to the timer process, which is what
// kerdosem_cleanup() does; becomes that call with the process runtime.
void main_ctrl_end_application();

// Unmounts the data file systems before a shutdown. INTERIM: a local copy of
// unmount_nand_filesystem(); becomes that call with the file helpers.
void main_ctrl_unmount_data_filesystems();

// Device tests (their own state, the class handler and the acknowledgement hook) and remote
// configuration files belong to later work. INTERIM: the requests are logged and released.
void main_ctrl_clear_device_test_state();
void main_ctrl_device_test_request();
void main_ctrl_device_test_conf_set();
void main_ctrl_remote_config_request(LX_MSG_TYPE *msg);
