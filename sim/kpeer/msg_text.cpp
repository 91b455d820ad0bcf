/*
 * Converts between key=value words and message bytes. Each word is parsed into a FIELD that names
 * a byte offset and the bytes to place there, or a body length. build sizes and fills a new
 * message from those fields, apply writes them into an existing one, and matches compares them
 * with a received one, so one word grammar serves all three. describe goes the other way and
 * renders the control block and body as one line.
 */
#include "kpeer/msg_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace msgtext {

namespace {

// Maps each control-block key to its byte offset in the message; parse_word writes a single byte
// there.
struct CTRL_KEY {
  const char *key;
  unsigned offset;
};

const CTRL_KEY a1tCtrlKeys[] = {
    {"class", 4}, {"inst", 5},   {"svc", 6},     {"test", 7},    {"addr8", 8},     {"vl", 9},
    {"instnr", 10}, {"pl", 11},  {"module", 12}, {"sender", 13}, {"receiver", 14},
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One word as an operation on message bytes: which offset, which bytes.
struct FIELD {
  unsigned offset = 0;
  std::vector<uint8_t> bytes;
  // A len= word sets is_len and carries len instead of bytes and offset.
  bool is_len = false;
  unsigned len = 0;
};

// len, ev and hex are checked first, then the control-block keys, then kind@offset words, and the
// first that applies decides. Example: "be16@20=0x1234" gives offset 20 and bytes 12 34.
bool parse_word(const std::string &w, FIELD *f, std::string *err) {
  const auto eq = w.find('=');
  if (eq == std::string::npos) {
    *err = "not key=value: " + w;
    return false;
  }
  const std::string key = w.substr(0, eq);
  const std::string val = w.substr(eq + 1);
  uint64_t n = 0;
  if (key == "len") {
    if (!parse_number(val, &n) || n > LX_MSG_MAX_BODY) {
      *err = "bad body length: " + val;
      return false;
    }
    f->is_len = true;
    f->len = static_cast<unsigned>(n);
    return true;
  }
  if (key == "ev") {
    if (!parse_number(val, &n) || n > 255) {
      *err = "bad event: " + val;
      return false;
    }
    f->offset = 15;
    f->bytes = {static_cast<uint8_t>(n)};
    return true;
  }
  if (key == "hex") {
    f->offset = 15;
    if (!parse_hex(val, &f->bytes)) {
      *err = "bad hex: " + val;
      return false;
    }
    return true;
  }
  for (const auto &c : a1tCtrlKeys) {
    if (key == c.key) {
      int v = -1;
      // Sender and receiver take a row name or a number up to MAX_IPC_ID; the text "76" is also
      // accepted as 76 when parse_ipc refuses it.
      if (c.offset == 13 || c.offset == 14) {
        v = parse_ipc(val);
        if (v < 0 && val == "76") v = 76;
      } else if (parse_number(val, &n) && n <= 255) {
        v = static_cast<int>(n);
      }
      if (v < 0) {
        *err = "bad value for " + key + ": " + val;
        return false;
      }
      f->offset = c.offset;
      f->bytes = {static_cast<uint8_t>(v)};
      return true;
    }
  }
  const auto at = key.find('@');
  if (at == std::string::npos) {
    *err = "unknown key: " + key;
    return false;
  }
  const std::string kind = key.substr(0, at);
  uint64_t off = 0;
  // Offsets count from the message start, not the body, and must lie inside LX_MSG_SIZE; the fixed
  // keys ev and hex use offset 15, which is body byte 0.
  if (!parse_number(key.substr(at + 1), &off) || off >= LX_MSG_SIZE) {
    *err = "bad offset: " + key;
    return false;
  }
  f->offset = static_cast<unsigned>(off);
  if (kind == "hex") {
    if (!parse_hex(val, &f->bytes)) {
      *err = "bad hex: " + val;
      return false;
    }
  } else if (kind == "str") {
    f->bytes.assign(val.begin(), val.end());
    // str@ writes the text followed by a terminating zero byte.
    f->bytes.push_back(0);
  } else if (kind == "file") {
    std::ifstream in(val, std::ios::binary);
    if (!in) {
      *err = "cannot read " + val;
      return false;
    }
    // file@ takes the whole file whatever its size; the end check below refuses it if it runs past
    // the message.
    f->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    if (!parse_number(val, &n)) {
      *err = "bad number: " + val;
      return false;
    }
    uint8_t b[4];
    if (kind == "u8" && n <= 0xFF) {
      f->bytes = {static_cast<uint8_t>(n)};
    } else if (kind == "be16" && n <= 0xFFFF) {
      put_be16(b, static_cast<uint16_t>(n));
      f->bytes.assign(b, b + 2);
    } else if (kind == "le16" && n <= 0xFFFF) {
      put_le16(b, static_cast<uint16_t>(n));
      f->bytes.assign(b, b + 2);
    } else if (kind == "be32" && n <= 0xFFFFFFFFu) {
      put_be32(b, static_cast<uint32_t>(n));
      f->bytes.assign(b, b + 4);
    } else if (kind == "le32" && n <= 0xFFFFFFFFu) {
      put_le32(b, static_cast<uint32_t>(n));
      f->bytes.assign(b, b + 4);
    } else {
      *err = "bad field: " + w;
      return false;
    }
  }
  // Checks where the bytes end, so a be32 at LX_MSG_SIZE-2 is refused even though its offset
  // passed.
  if (f->offset + f->bytes.size() > LX_MSG_SIZE) {
    *err = "field past the message end: " + w;
    return false;
  }
  return true;
}

}  // namespace

bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
  out->clear();
  int hi = -1;
  for (char c : s) {
    // Separators are skipped anywhere, even between the two digits of one byte: "0:1" gives the
    // single byte 0x01.
    if (c == ' ' || c == ':' || c == '_') continue;
    const int v = hexval(c);
    if (v < 0) return false;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return hi < 0;
}

bool parse_number(const std::string &s, uint64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), &end, 0);
  // Base 0 lets strtoull read 0x-hex and leading-zero octal; a leading '-' is refused because
  // strtoull would otherwise negate and wrap it.
  if (errno != 0 || end == nullptr || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

int parse_ipc(const std::string &s) {
  uint64_t n = 0;
  // A numeric string becomes an id without a name lookup, bounded only by MAX_IPC_ID; any other
  // string goes through the name lookup.
  if (parse_number(s, &n)) return n <= MAX_IPC_ID ? static_cast<int>(n) : -1;
  const uint8_t id = get_proc_id_of_name(s.c_str());
  return id == IPC_NONE ? -1 : id;
}

int parse_type(const std::string &s) {
  uint64_t n = 0;
  if (parse_number(s, &n)) return n <= 0xFFFF ? static_cast<int>(n) : -1;
  return msg_id_of_name(s.c_str());
}

LX_MSG_TYPE *build(uint16_t type, const std::vector<std::string> &words, std::string *err) {
  std::vector<FIELD> fields;
  int body_len = -1;
  unsigned needed = 0;
  for (const auto &w : words) {
    FIELD f;
    if (!parse_word(w, &f, err)) return nullptr;
    if (f.is_len) {
      body_len = static_cast<int>(f.len);
      continue;
    }
    // Only fields at offset 15 and beyond count toward the body, and needed keeps the furthest
    // body byte written. Example: hex=0102 and u8@20=1 end at 2 and 6, so the body is 6 bytes.
    if (f.offset >= 15) {
      const unsigned end = f.offset + static_cast<unsigned>(f.bytes.size()) - 15;
      if (end > needed) needed = end;
    }
    fields.push_back(std::move(f));
  }
  // An explicit len= wins even when shorter than the fields; the fields are still copied into the
  // body area.
  const unsigned len = body_len >= 0 ? static_cast<unsigned>(body_len) : needed;
  if (len > LX_MSG_MAX_BODY) {
    *err = "body too long";
    return nullptr;
  }
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(len));
  if (m == nullptr) {
    *err = "cannot build";
    return nullptr;
  }
  // The whole body area is zeroed, not just len bytes, so every byte no field sets reads as zero.
  memset(m->abBody, 0, LX_MSG_MAX_BODY);
  for (const auto &f : fields) memcpy(msg_bytes(m) + f.offset, f.bytes.data(), f.bytes.size());
  return m;
}

// All words are parsed before any byte is written, so a bad word leaves the message as it was.
bool apply(LX_MSG_TYPE *m, const std::vector<std::string> &words, std::string *err) {
  std::vector<FIELD> fields;
  for (const auto &w : words) {
    FIELD f;
    if (!parse_word(w, &f, err)) return false;
    fields.push_back(std::move(f));
  }
  for (const auto &f : fields) {
    if (f.is_len) {
      // len= rewrites wLength as LX_MSG_MIN_LENGTH plus the body length; body bytes are neither
      // cleared nor moved.
      m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + f.len);
    } else {
      memcpy(msg_bytes(m) + f.offset, f.bytes.data(), f.bytes.size());
    }
  }
  return true;
}

bool matches(const LX_MSG_TYPE *m, const std::vector<std::string> &words, std::string *why) {
  for (const auto &w : words) {
    FIELD f;
    if (!parse_word(w, &f, why)) return false;
    if (f.is_len) {
      if (msg_body_length(m) != f.len) {
        *why = "body length " + std::to_string(msg_body_length(m)) + " != " + std::to_string(f.len);
        return false;
      }
      continue;
    }
    // Control-block and body fields are compared alike, as raw bytes at their offsets. Words are
    // parsed one at a time as the loop goes, so a malformed word stops the check with its parse
    // error in *why.
    if (memcmp(msg_bytes(m) + f.offset, f.bytes.data(), f.bytes.size()) != 0) {
      *why = "mismatch at " + w;
      return false;
    }
  }
  return true;
}

std::string describe(const LX_MSG_TYPE *m) {
  char head[256];
  const uint16_t type = msg_type(m);
  const char *name = msg_name(type);
  char tname[32];
  if (name == nullptr) {
    snprintf(tname, sizeof tname, "0x%04X", type);
    name = tname;
  }
  const LX_MSG_CTRL_TYPE &c = m->tCtrl;
  snprintf(head, sizeof head,
           "%s(%u) len=%u class=%u inst=%u svc=%u test=%u addr8=%u vl=%u instnr=%u pl=%u module=%u from=%s(%u) "
           "to=%s(%u)",
           name, type, m->wLength.get(), c.bMsgTypeId, c.bInstId, c.bSvcId, c.bTestId, c.bAddr8, c.bVlId, c.bInstNr,
           c.ePhysicLineId, c.bModule, get_proc_name(c.eSender), c.eSender, get_proc_name(c.eReceiver), c.eReceiver);
  std::string s(head);
  const unsigned body = msg_body_length(m);
  unsigned last = body;
  while (last > 0 && m->abBody[last - 1] == 0) --last;
  s += " body[" + std::to_string(body) + "]=";
  char hx[4];
  for (unsigned i = 0; i < last; ++i) {
    snprintf(hx, sizeof hx, "%02x", m->abBody[i]);
    s += hx;
  }
  if (last < body) s += "+" + std::to_string(body - last) + "*00";
  return s;
}

long take_option(std::vector<std::string> *words, const char *key, long dflt) {
  const std::string k = std::string(key) + "=";
  for (auto it = words->begin(); it != words->end(); ++it) {
    // Only the first word starting with key= is used and erased; its value is read with base 0,
    // and a non-number reads as 0.
    if (it->rfind(k, 0) == 0) {
      const long v = strtol(it->c_str() + k.size(), nullptr, 0);
      words->erase(it);
      return v;
    }
  }
  return dflt;
}

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    // A double quote toggles quoting and is dropped; inside quotes blanks stay in the word, so a
    // quoted "a b" followed by c gives two words.
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace msgtext
