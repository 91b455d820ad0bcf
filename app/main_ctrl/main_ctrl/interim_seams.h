// Seams to parts of the system that are built beside main_ctrl. Each names what takes its place;
// nothing else in main_ctrl knows how it is served today.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// Ends the application (kerdosem_cleanup); a seam so that the forked tests can watch it.
void main_ctrl_end_application();

// Unmounts the data file systems before a shutdown (unmount_nand_filesystem).
void main_ctrl_unmount_data_filesystems();
