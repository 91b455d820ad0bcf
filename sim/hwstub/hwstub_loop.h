// The Ethernet loop of danube_loop_ctrl: frames that reach an interface are sent back out of it,
// changed as the loop's layer asks (layer code 1 as they are, 2 the MAC addresses swapped, 3 the
// IP addresses too, 4 the UDP/TCP ports too), and counted. It runs on a thread of its own on an
// AF_PACKET socket of the interface, so that the program's queue is served meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwstub {

// Starts looping on the interface (a running loop is stopped first); false when the interface
// cannot be opened.
bool loop_start(const char *ifname, uint8_t layer_code);
// Stops looping (nothing when none runs); the counts stay until the next start.
void loop_stop();
bool loop_running();
// Frames and bytes looped since the loop started.
void loop_counts(uint64_t *frames, uint64_t *bytes);
// A frame changed in place as a loop of that layer code sends it back.
void loop_frame(uint8_t *frame, std::size_t length, uint8_t layer_code);

}  // namespace hwstub
