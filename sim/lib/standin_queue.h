// The stand-ins that own a test_ctrl-facing queue (pkt_gen_ctrl, vlc): the queue made, TERM and QUIT
// turned into a readable descriptor, and one wait on the queue, that descriptor and one more.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// This process becomes `own` with its receive queue; TERM and QUIT from now on end the next wait
// with kQuit. False (nothing made) when no pipe for the signals could be had.
bool standin_queue_open(uint8_t own);

enum class StandinWait { kMessage, kFd, kTimeout, kQuit };
// Waits at most timeout_ms for a message of the own queue (into *m, to be released by the caller),
// for `fd` to be readable (-1: none) or for a signal.
StandinWait standin_queue_wait(uint8_t own, int fd, int32_t timeout_ms, LX_MSG_TYPE **m);
