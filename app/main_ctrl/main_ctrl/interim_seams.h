// Seams to parts of the system that are built beside main_ctrl. Each names what takes its place;
// nothing else in main_ctrl knows how it is served today.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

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
