/*
 * Serves both seams by calling kerdosem_cleanup and unmount_nand_filesystem directly.
 */
#include "main_ctrl/main_ctrl/interim_seams.h"

#include "common_lib/file_func.h"
#include "kerdosem/source/timer.h"

void main_ctrl_end_application() { kerdosem_cleanup(); }

void main_ctrl_unmount_data_filesystems() { unmount_nand_filesystem(); }
