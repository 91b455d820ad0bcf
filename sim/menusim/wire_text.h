// menusim's side of the wire format: frames of the mailbox (6-byte little-endian header, body) in
// both directions, their internal-message form for building and matching by field words, and
// readable descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace menusim {

inline constexpr size_t WIRE_HEADER = 6;
inline constexpr size_t MAX_TO_SYSTEM = 1024;   // one read of the system takes at most this
inline constexpr size_t MAX_FROM_SYSTEM = 288;  // the system never writes more

// The frame as a whole internal buffer (bytes 6 to 14 zero); false when it has no full header.
bool frame_to_msg(const std::vector<uint8_t> &frame, LX_MSG_TYPE *msg);
// The wire bytes of an internal message.
std::vector<uint8_t> msg_to_frame(const LX_MSG_TYPE *msg);

// "NAME(id) class=C inst=I len=L body[n]=hex {decoded fields}" and a note on frames of the wrong
// size: [SHORT], [BADLEN field+4 != size], [OVERSIZE size > 288] (the last only for frames from
// the system).
std::string describe_frame(const std::vector<uint8_t> &frame, bool from_system);

}  // namespace menusim
