// drv_comm, process 1: the only process that touches the mailbox device to the menu. Inbound it
// widens each wire message and hands it to main_ctrl; outbound it narrows every message of its own
// queue and writes it to the device. The mailbox handshake is answered here and goes nowhere else.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// Control request of the mailbox driver: 1 after a completed handshake, 0 when the menu releases it.
inline constexpr uint32_t DPRAM_CTRL_HANDSHAKE_DONE = 1;
inline constexpr uint32_t DPRAM_CTRL_RELEASED = 0;

// Events of MSG_MC_DPRAM_COMM_CTRL (body byte 0).
enum DPRAM_COMM_CTRL_EVENT : uint8_t {
  DPRAM_EVENT_REQUEST = 0,   // the menu side asks for the handshake
  DPRAM_EVENT_ANSWER = 1,    // drv_comm's echo
  DPRAM_EVENT_RELEASE = 2,   // the menu side releases the mailbox
};

// Init function of row 1: opens the device, installs the exit and SIGTERM handling. 0 or 1.
int init_drv_comm();
// Main function of row 1.
int drv_comm();
// One read from the device, passed on.
void drv_comm_drvio();
// Writes one internal message to the device; the caller keeps its buffer. Returns 0.
int32_t drv_comm_msg(LX_MSG_TYPE *msg);
// The handshake, on the widened message (the caller releases it).
void filter_dpram_ctrl(LX_MSG_TYPE *msg);
