/*
 * Converts mailbox frames (a 6-byte header of le16 type, le16 length, class byte and instance
 * byte, then the body) to and from the internal message form, and renders them as one readable
 * line. describe_frame prints the header and the body in hex. It then calls decode_fields, which
 * looks the type up in kDecode and prints the named fields. Finally it notes a length field that
 * disagrees with the frame size, or a frame from the system larger than MAX_FROM_SYSTEM.
 * frame_to_msg and msg_to_frame share no state with the describing path.
 */
#include "menusim/wire_text.h"

#include <cstdio>
#include <cstring>

#include "base/byteorder.h"

namespace menusim {

namespace {

// Fields worth naming when a frame is printed, as "name:kind@body offset" words; kinds u8, le16,
// be16, le32, le64, s32, str, hexN. Where the two sides write a field in their own byte order, the
// fields of frames towards the system are given apart.
struct DecodeRow {
  uint16_t type;
  // Words are read left to right; a word whose offset plus width runs past the body is skipped
  // without ending the row.
  const char *fields;
  const char *to_system_fields = nullptr;  // nullptr: as from the system
};
const DecodeRow kDecode[] = {
    {4, "device:s32@0"},
    {8, "echo:u8@0 status:u8@1"},
    {13, "request:u8@0 status:u8@1"},
    {17, "state:u8@0"},
    {32, "origin:u8@0 restart:u8@1 text:str@2"},
    {33, "type:u8@0 rx_octets:le64@41 tx_octets:le64@97"},
    {34, "event:u8@0"},
    {40, "opened:u8@0 eof:u8@1 line:le16@2 text:str@4"},
    {41, "status:u8@0 size:le32@1 block:le32@5 blocksize:u8@9 count:u8@10"},
    {42, "event:u8@0"},
    {47, "event:u8@0"},
    {53, "counted:u8@0 tx_prefix:u8@1 tx:le32@2 rx_prefix:u8@6 rx:le32@7"},
    {54, "kind:u8@0"},
    {57, "bits:u8@0 on:u8@1 requester:u8@2 kind:u8@3 number:u8@4"},
    {64, "status:u8@0"},
    {90, "event:u8@0 port:u8@1"},
    {93, "echo:hex3@0"},
    {102, "event:u8@0 value:u8@1"},
    {106, "value:u8@0"},
    {107, "state:u8@0"},
    // A configuration list's sequence is written big-endian by the system and little-endian by the
    // menu; the acknowledgement echoes the bytes of the list it answers.
    {109, "count:u8@0 sender:u8@1 inst:u8@2 seq:be16@3 item:le16@5", "count:u8@0 sender:u8@1 inst:u8@2 seq:le16@3 item:le16@5"},
    {110, "seq:le16@2 applied:u8@4 sender:u8@5 inst:u8@6", "seq:be16@2 applied:u8@4 sender:u8@5 inst:u8@6"},
    {112, "token:u8@0 status:u8@1"},
    {117, "text:str@0"},
};

// Stops at the first zero byte or after room bytes, so an unterminated string ends at the body's
// end; for example the bytes 'a', 0x01, '"' give "a\x01\"".
std::string quoted(const uint8_t *p, size_t room) {
  std::string s = "\"";
  for (size_t i = 0; i < room && p[i] != 0; ++i) {
    const unsigned char c = p[i];
    char b[8];
    if (c == '\n') {
      s += "\\n";
    } else if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return s + "\"";
}

std::string decode_fields(uint16_t type, const uint8_t *body, size_t n, bool from_system) {
  for (const auto &row : kDecode) {
    if (row.type != type) continue;
    std::string out;
    // Frames towards the system use to_system_fields only when a row has them; otherwise both
    // directions share fields.
    const char *p = from_system || row.to_system_fields == nullptr ? row.fields : row.to_system_fields;
    while (*p != '\0') {
      char name[32], kind[16];
      unsigned off = 0;
      int used = 0;
      // %n records how many characters the word took so p can step past it; a word that does not
      // parse as name:kind@offset ends decoding of this row.
      if (sscanf(p, " %31[^:]:%15[^@]@%u%n", name, kind, &off, &used) != 3) break;
      p += used;
      char v[64] = "";
      const std::string k = kind;
      // hexN takes its width from the digits after "hex", so hex3 is 3 bytes; an unknown kind
      // counts as 1 byte and prints as hex.
      const unsigned width = k == "u8" ? 1 : (k == "le16" || k == "be16") ? 2 : (k == "le32" || k == "s32") ? 4
                             : k == "le64" ? 8 : k.rfind("hex", 0) == 0 ? static_cast<unsigned>(atoi(kind + 3)) : 1;
      // For type 33 with a 50-byte body, rx_octets at 41 needs bytes up to 49 and is printed,
      // while tx_octets at 97 is skipped.
      if (off + width > n) continue;
      const uint8_t *f = body + off;
      std::string text;
      if (k == "u8") {
        snprintf(v, sizeof v, "%u", f[0]);
      } else if (k == "le16") {
        snprintf(v, sizeof v, "%u", get_le16(f));
      } else if (k == "be16") {
        snprintf(v, sizeof v, "%u", get_be16(f));
      } else if (k == "le32") {
        snprintf(v, sizeof v, "%u", get_le32(f));
      } else if (k == "le64") {
        snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(get_le64(f)));
      } else if (k == "s32") {
        snprintf(v, sizeof v, "%d", static_cast<int32_t>(get_le32(f)));
      } else if (k == "str") {
        // A string may run to the end of the body, so its room is n - off.
        text = quoted(f, n - off);
      } else {
        // Two hex digits per byte, so hex3 over 01 02 03 gives "010203".
        for (unsigned i = 0; i < width; ++i) snprintf(v + 2 * i, sizeof v - 2 * i, "%02x", f[i]);
      }
      out += std::string(out.empty() ? "" : " ") + name + "=" + (text.empty() ? std::string(v) : text);
    }
    // Only the first row with this type is used; if none of its fields fit the body, nothing is
    // appended.
    return out.empty() ? "" : " {" + out + "}";
  }
  return "";
}

}  // namespace

bool frame_to_msg(const std::vector<uint8_t> &frame, LX_MSG_TYPE *msg) {
  // Zeroing first leaves every byte not copied below at zero, including the control bytes other
  // than class and instance.
  memset(msg, 0, sizeof *msg);
  if (frame.size() < WIRE_HEADER) return false;
  const size_t body = frame.size() - WIRE_HEADER;
  msg->wMsgTyp = get_le16(frame.data());
  // The wire length field is not read here; the internal length is 11 plus the body, capped at
  // LX_MSG_MAX_BODY, and body bytes past the cap are dropped.
  msg->wLength = static_cast<uint16_t>(11 + (body > LX_MSG_MAX_BODY ? LX_MSG_MAX_BODY : body));
  msg->tCtrl.bMsgTypeId = frame[4];
  msg->tCtrl.bInstId = frame[5];
  memcpy(msg->abBody, frame.data() + WIRE_HEADER, body > LX_MSG_MAX_BODY ? LX_MSG_MAX_BODY : body);
  return true;
}

std::vector<uint8_t> msg_to_frame(const LX_MSG_TYPE *msg) {
  const size_t body = msg_body_length(msg);
  std::vector<uint8_t> f(WIRE_HEADER + body);
  const uint16_t type = msg_type(msg);
  // The wire length counts the class and instance bytes plus the body, so a 10-byte body gives len
  // 12 in a 16-byte frame, which matches the len + 4 check in describe_frame.
  const uint16_t len = static_cast<uint16_t>(body + 2);
  put_le16(&f[0], type);
  put_le16(&f[2], len);
  f[4] = msg->tCtrl.bMsgTypeId;
  f[5] = msg->tCtrl.bInstId;
  memcpy(f.data() + WIRE_HEADER, msg->abBody, body);
  return f;
}

std::string describe_frame(const std::vector<uint8_t> &frame, bool from_system) {
  char head[128];
  if (frame.size() < WIRE_HEADER) {
    std::string s = "[SHORT " + std::to_string(frame.size()) + " bytes]";
    for (uint8_t b : frame) {
      snprintf(head, sizeof head, " %02x", b);
      s += head;
    }
    return s;
  }
  const uint16_t type = get_le16(frame.data());
  const uint16_t len = get_le16(frame.data() + 2);
  const char *name = msg_name(type);
  char tname[16];
  if (name == nullptr) {
    snprintf(tname, sizeof tname, "0x%04X", type);
    name = tname;
  }
  snprintf(head, sizeof head, "%s(%u) class=%u inst=%u len=%u", name, type, frame[4], frame[5], len);
  std::string s = head;
  const uint8_t *body = frame.data() + WIRE_HEADER;
  const size_t n = frame.size() - WIRE_HEADER;
  size_t last = n;
  while (last > 0 && body[last - 1] == 0) --last;
  s += " body[" + std::to_string(n) + "]=";
  for (size_t i = 0; i < last; ++i) {
    snprintf(head, sizeof head, "%02x", body[i]);
    s += head;
  }
  if (last < n) s += "+" + std::to_string(n - last) + "*00";
  s += decode_fields(type, body, n, from_system);
  if (static_cast<size_t>(len) + 4 != frame.size()) {
    s += " [BADLEN " + std::to_string(len + 4) + "!=" + std::to_string(frame.size()) + "]";
  }
  if (from_system && frame.size() > MAX_FROM_SYSTEM) {
    s += " [OVERSIZE " + std::to_string(frame.size()) + ">" + std::to_string(MAX_FROM_SYSTEM) + "]";
  }
  return s;
}

}  // namespace menusim
