// msg2appl: the device scripts' way into the message system. It sends one MSG_2_APPL with its
// arguments as 25-byte text fields from message byte 16 to a process of the module table.
//
// The usage text below is what -h and --help print.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

namespace {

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
    "  Commands main_ctrl takes, as the menu's request of a service or a test:\n"
    "    START|STOP SERVICE SLOT      service SLOT (0-37)\n"
    "    START|STOP TEST TYPE SLOT    test TYPE (0-255) on service SLOT (0-37)\n"
    "  Exit status: 0 the message was written, 1 the receiver's queue could not be written,\n"
    "  2 a usage error.\n"
    "Examples:\n"
    "  msg2appl START TEST 25 6\n"
    "  msg2appl STOP SERVICE 3\n";

int usage(FILE *to, int status) {
  fputs(USAGE, to);
  return status;
}

int process_id(const char *text) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0') return v >= 0 && v <= MAX_IPC_ID ? static_cast<int>(v) : -1;
  const uint8_t id = get_proc_id_of_name(text);
  return id == IPC_NONE ? -1 : id;
}

}  // namespace

int main(int argc, char **argv) {
  int dest = IPC_MAIN_CTRL;
  const char *event = "";
  if (argc > 1 && strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
  int opt;
  while ((opt = getopt(argc, argv, "+p:e:h")) != -1) {
    if (opt == 'p') {
      dest = process_id(optarg);
      if (dest < 0) {
        fprintf(stderr, "msg2appl: unknown process %s\n", optarg);
        return 2;
      }
    } else if (opt == 'e') {
      event = optarg;
    } else if (opt == 'h') {
      return usage(stdout, 0);
    } else {
      return usage(stderr, 2);
    }
  }
  const int given = argc - optind;
  if (given < 1 || static_cast<unsigned>(given) + 1 > MAX_FIELDS) return usage(stderr, 2);
  const char *fields[MAX_FIELDS] = {event};
  for (int i = 0; i < given; ++i) fields[i + 1] = argv[optind + i];
  const unsigned nfields = static_cast<unsigned>(given) + 1 < MIN_FIELDS ? MIN_FIELDS : static_cast<unsigned>(given) + 1;
  for (unsigned k = 0; k < nfields; ++k) {
    if (fields[k] != nullptr && strlen(fields[k]) >= FIELD_SIZE) {
      fprintf(stderr, "msg2appl: field %u <%s> is longer than %u characters\n", k, fields[k], FIELD_SIZE - 1);
      return 2;
    }
  }

  if (!sandbox_port_ready("msg2appl")) return 2;
  init_messages();
  const uint16_t body = static_cast<uint16_t>(FIELD_OFFSET - LX_MSG_HEADER_SIZE + nfields * FIELD_SIZE);
  LX_MSG_TYPE *msg = create_msg(MSG_2_APPL, body);
  if (msg == nullptr) return 1;
  msg->tCtrl.bMsgTypeId = CONTROL_ID;
  for (unsigned k = 0; k < nfields; ++k) {
    if (fields[k] != nullptr) memcpy(msg_bytes(msg) + FIELD_OFFSET + k * FIELD_SIZE, fields[k], strlen(fields[k]));
  }
  const int32_t r = __snd_msg(static_cast<uint8_t>(dest), &msg, 1);
  if (r < 0) {
    release_msg(&msg);
    return 1;
  }
  return 0;
}
