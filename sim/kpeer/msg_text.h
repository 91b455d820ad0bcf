// Readable text forms of internal messages, for the tools that play processes and the menu. The
// fields of a message are words "key=value", as FIELD_KEYS_HELP lists them (the tools' --help
// prints it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace msgtext {

inline constexpr const char *FIELD_KEYS_HELP =
    "Fields of a message, as words key=value (numbers decimal or 0x-hex; process ids also by row name):\n"
    "  len=N           body length (default: just long enough for the bytes given)\n"
    "  ev=N            body byte 0 (message byte 15)\n"
    "  class= inst= svc= test= addr8= vl= instnr= pl= module= sender= receiver=   the control block\n"
    "  hex=HEX         body bytes from message byte 15\n"
    "  u8@OFF=N  be16@OFF=N  be32@OFF=N  le16@OFF=N  le32@OFF=N   numbers at a message offset\n"
    "  hex@OFF=HEX     bytes at a message offset\n"
    "  str@OFF=TEXT    text with its zero byte at a message offset\n"
    "  file@OFF=PATH   the bytes of a file (a fixture record) at a message offset\n";

// A process id by number or row name; -1 when unknown.
int parse_ipc(const std::string &s);
// A message type by number or name (with or without "MSG_"); -1 when unknown.
int parse_type(const std::string &s);
bool parse_number(const std::string &s, uint64_t *out);
// Bytes from hex digits, two a byte; ' ', ':' and '_' may separate them. False on any other
// character or an odd number of digits.
bool parse_hex(const std::string &s, std::vector<uint8_t> *out);

// Builds a message of the type from key=value words. Returns NULL and sets *err on a bad word.
LX_MSG_TYPE *build(uint16_t type, const std::vector<std::string> &words, std::string *err);

// Writes the fields of key=value words into an existing message ("len" sets the body length).
// Returns false and sets *err on a bad word; the message is then unchanged.
bool apply(LX_MSG_TYPE *m, const std::vector<std::string> &words, std::string *err);

// Checks the message against key=value words (the same keys as build; "len" checks the body
// length). Returns true when every word matches; *why names the first mismatch.
bool matches(const LX_MSG_TYPE *m, const std::vector<std::string> &words, std::string *why);

// One line: name(id) len class inst ... from to, then the body in hex with trailing zeros counted.
std::string describe(const LX_MSG_TYPE *m);

std::vector<std::string> split_words(const std::string &line);

// Takes a "key=N" word of a tool's own options out of the words; dflt when there is none.
long take_option(std::vector<std::string> *words, const char *key, long dflt);

}  // namespace msgtext
