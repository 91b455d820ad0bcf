// msg2appl: the device scripts' way into the message system. It sends one MSG_2_APPL with its
// arguments as 25-byte text fields from message byte 16 to a process of the module table.
//
// The usage text below is what -h and --help print.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

namespace {

// Field 0 holds the event, so MAX_FIELDS of 40 leaves room for at most 39 given fields; MIN_FIELDS
// is the smallest count written, and missing ones become empty texts.
constexpr unsigned FIELD_OFFSET = MSG_2_APPL_FIELD_OFFSET;
constexpr unsigned FIELD_SIZE = MSG_2_APPL_FIELD_SIZE;
constexpr unsigned MAX_FIELDS = 40;
constexpr unsigned MIN_FIELDS = MSG_2_APPL_FIELDS;
constexpr uint8_t CONTROL_ID = 4;

const char *const USAGE =
    "usage: msg2appl [-p PROCESS] [-e EVENT] FIELD1 [FIELD2 ...]\n"
    "  Sends one MSG_2_APPL, the device scripts' text command, to a process of the running\n"
    "  application: the fields as texts of at most 24 characters (at most 39 of them).\n"
    "  -p PROCESS  the receiving process, by row name or number (default main_ctrl)\n"
    "  -e EVENT    field 0, the event name the receiver dispatches on (default empty)\n"
    "  A first field that starts with \"VL-\" is the event name of a virtual line's report\n"
    "  (field 1 the line's number) and goes to vl_ctrl; IPv6 addresses in it are written\n"
    "  compressed, and fields 3 and 4 may hold up to 39 characters.\n"
    "  Commands main_ctrl takes, as the menu's request of a service or a test:\n"
    "    START|STOP SERVICE SLOT      service SLOT (0-37)\n"
    "    START|STOP TEST TYPE SLOT    test TYPE (0-255) on service SLOT (0-37)\n"
    "  Exit status: 0 the message was written, 1 the receiver's queue could not be written,\n"
    "  2 a usage error.\n"
    "Examples:\n"
    "  msg2appl START TEST 25 6\n"
    "  msg2appl STOP SERVICE 3\n"
    "  msg2appl VL-VPN-connect 23 10.8.0.2 192.0.2.1 \"\"\n";

int usage(FILE *to, int status) {
  fputs(USAGE, to);
  return status;
}

// A whole decimal text must lie in 0..MAX_IPC_ID or gives -1. Any other text, such as "12abc", is
// looked up as a row name, and -1 is returned when no row has that name.
int process_id(const char *text) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0') return v >= 0 && v <= MAX_IPC_ID ? static_cast<int>(v) : -1;
  const uint8_t id = get_proc_id_of_name(text);
  return id == IPC_NONE ? -1 : id;
}

// A virtual line's report: field 0 the event, IPv6 texts compressed.
bool vl_form(const char *first) { return strncmp(first, "VL-", MSG_2_APPL_VL_PREFIX_SIZE) == 0; }

// Only a text that contains ':' and parses as IPv6 is rewritten, e.g. "2001:db8:0:0:0:0:0:1"
// becomes "2001:db8::1". IPv4 addresses and plain words come back unchanged.
std::string compressed(const char *text) {
  unsigned char a[16];
  char out[INET6_ADDRSTRLEN];
  if (strchr(text, ':') == nullptr || inet_pton(AF_INET6, text, a) != 1) return text;
  return inet_ntop(AF_INET6, a, out, sizeof out) != nullptr ? out : text;
}

// Where field k's text goes in the message, 0 when it does not fit.
unsigned field_offset(bool vl, unsigned k, size_t length) {
  // A text must be shorter than FIELD_SIZE, so at most 24 characters, and the copy never writes
  // the last byte of its 25-byte slot.
  if (length < FIELD_SIZE) return FIELD_OFFSET + k * FIELD_SIZE;
  // Only fields 3 and 4 of a virtual line's report may move to a wide slot. A 30-character IPv6
  // text in field 3 goes to the first wide offset.
  if (vl && (k == 3 || k == 4) && length < MSG_2_APPL_WIDE_FIELD_SIZE) return MSG_2_APPL_WIDE_FIELD_OFFSET[k - 3];
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int dest = IPC_MAIN_CTRL;
  const char *event = "";
  bool dest_given = false, event_given = false;
  // getopt with this option string knows no long options, so --help is only recognised as the
  // first argument, before parsing.
  if (argc > 1 && strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
  int opt;
  // The leading '+' stops getopt at the first non-option, so later fields that begin with '-' stay
  // fields.
  while ((opt = getopt(argc, argv, "+p:e:h")) != -1) {
    if (opt == 'p') {
      dest = process_id(optarg);
      dest_given = true;
      if (dest < 0) {
        fprintf(stderr, "msg2appl: unknown process %s\n", optarg);
        return 2;
      }
    } else if (opt == 'e') {
      event = optarg;
      event_given = true;
    } else if (opt == 'h') {
      return usage(stdout, 0);
    } else {
      return usage(stderr, 2);
    }
  }
  // Without -e, a first argument "VL-..." is a virtual line's event for vl_ctrl.
  const bool vl = !event_given && optind < argc && vl_form(argv[optind]);
  if (vl) {
    event = argv[optind++];
    // An explicit -p wins over the vl_ctrl default, in either order of the options.
    if (!dest_given) dest = IPC_VL_CTRL;
  }
  const int given = argc - optind;
  // The virtual lines' form has its five fields and then the wide ones.
  if ((given < 1 && !vl) || static_cast<unsigned>(given) + 1 > (vl ? MIN_FIELDS : MAX_FIELDS)) return usage(stderr, 2);
  std::string fields[MAX_FIELDS] = {event};
  for (int i = 0; i < given; ++i) fields[i + 1] = vl ? compressed(argv[optind + i]) : argv[optind + i];
  // With fewer fields than MIN_FIELDS the rest stay empty strings, which copy no bytes.
  const unsigned nfields = static_cast<unsigned>(given) + 1 < MIN_FIELDS ? MIN_FIELDS : static_cast<unsigned>(given) + 1;
  unsigned offsets[MAX_FIELDS] = {};
  for (unsigned k = 0; k < nfields; ++k) {
    // Every offset is checked before the message is created, so a field that is too long exits
    // with 2 and nothing is sent.
    offsets[k] = field_offset(vl, k, fields[k].size());
    if (offsets[k] == 0) {
      fprintf(stderr, "msg2appl: field %u <%s> is longer than %u characters\n", k, fields[k].c_str(),
              (vl && (k == 3 || k == 4) ? MSG_2_APPL_WIDE_FIELD_SIZE : FIELD_SIZE) - 1);
      return 2;
    }
  }

  if (!sandbox_port_ready("msg2appl")) return 2;
  init_messages();
  // create_msg takes the body length, so the header is subtracted from the end offset. For a plain
  // command the end is FIELD_OFFSET plus 25 bytes for each field; the report form always ends at
  // MSG_2_APPL_VL_END so the wide slots are covered.
  const unsigned end = vl ? MSG_2_APPL_VL_END : FIELD_OFFSET + nfields * FIELD_SIZE;
  const uint16_t body = static_cast<uint16_t>(end - LX_MSG_HEADER_SIZE);
  LX_MSG_TYPE *msg = create_msg(MSG_2_APPL, body);
  if (msg == nullptr) return 1;
  msg->tCtrl.bMsgTypeId = CONTROL_ID;
  for (unsigned k = 0; k < nfields; ++k) {
    // Only the characters are copied, never the string's terminating zero.
    memcpy(msg_bytes(msg) + offsets[k], fields[k].data(), fields[k].size());
  }
  // The buffer is released here only when the send fails, and that failure gives exit status 1.
  const int32_t r = __snd_msg(static_cast<uint8_t>(dest), &msg, 1);
  if (r < 0) {
    release_msg(&msg);
    return 1;
  }
  return 0;
}
