// The event process's state inside a fuzz harness: the process's queue and those of the rows it
// notifies, a fresh state for every input, and the checks of what it sent and kept.
#pragma once

#include <cstdint>

struct EVENT_CTX_TYPE;

// The context the harness keeps across messages, as the process main does.
EVENT_CTX_TYPE &fuzz_event_ctx();

// A fresh state for the next input: nothing registered, known or held (the first call also lays out
// the sandbox root, the queues and the lists). flags bit 0: port 0 powered, bit 1: port 1 powered,
// bit 2: NFS root.
void fuzz_event_reset(uint8_t flags);

// Registers one registrant for every kind set in the mask, each through the process's queue as the
// registering process sends it.
void fuzz_event_register(uint16_t kinds);

// Takes everything the process sent and checks it and the state it kept; aborts on a fault.
void fuzz_event_check();
