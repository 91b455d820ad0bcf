// Fuzz target: what mp_ctrl reads from outside. Byte 0 of an input picks the reader, the rest is its
// input:
//   0 menu messages in the harnesses' frame form, fed to mp_ctrl's dispatch (after the first full
//     configuration, so that the data folders and their watches exist); convert requests and USB
//     events are left out (the first forks, the second waits for a device node);
//   1 a report's MP data: its name and its zmp file;
//   2 the list file "/data/mp_list";
//   3 a zmp file, read back for rubric 9 and for the rubric the input's first two bytes name.
// No name may become a path outside the data folders, and a zmp file's size field must match it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "fuzz/fuzz_support.h"
#include "trace/mp/mp_ctrl.h"

namespace {

std::string g_root;

void check_name(const std::string &name) {
  if (!name.empty() && name[0] == '.') abort();
  for (const char c : name) {
    if (c == '/' || (static_cast<unsigned char>(c) < 0x20)) abort();
  }
}

void check_slots() {
  for (const MP_SLOT_TYPE &s : ptMp->a1tSlot) {
    check_name(s.name);
    if (s.data.size() > MP_DATA_MAX) abort();
  }
}

void check_sent(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL) return;
  const uint16_t type = msg_type(m);
  if ((type == MSG_MC_MP_IND && msg_body_length(m) != MP_IND_BODY) ||
      (type == MSG_MC_MP_REQ && msg_body_length(m) != MP_REQ_BODY)) {
    abort();
  }
}

void handle(LX_MSG_TYPE *m) {
  const uint16_t type = msg_type(m);
  const bool convert = type == MSG_CC_MP_REQ && msg_body_length(m) > 0 && m->abBody[0] == MP_REQ_CONVERT;
  if (!convert && type != MSG_CC_EVENT_INFO) mp_message_evaluation(&m);
  release_msg(&m);
  read_inotify_events();
  check_slots();
  fuzz_drain(check_sent);
}

void feed_configuration() {
  LX_MSG_TYPE *m = create_msg(MSG_CC_FULL_CONFIGURATION_SENT, 0);
  mp_message_evaluation(&m);
  release_msg(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    g_root = fuzz_sandbox("mp_ctrl");
    for (const char *d : {"/data", "/tmp", "/home/www"}) mkdir((g_root + d).c_str(), 0755);
    fuzz_become(IPC_MP_CTRL, {IPC_TRACE_CTRL, IPC_EVENT, IPC_TIMER});
    init_mp_ctrl();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  ++data;
  --size;
  mp_reset();
  switch (kind) {
    case 0:
      feed_configuration();
      fuzz_drain(nullptr);
      fuzz_each_message(data, size, handle);
      break;
    case 1: {
      check_name(get_mp_name(data, size, 0));
      const std::vector<uint8_t> zmp = get_zmp_file(data, size, nullptr);
      if (zmp.size() < 61 || get_le32(&zmp[42]) != zmp.size() - 46) abort();
      break;
    }
    case 2:
      fuzz_write_file("/data/mp_list", data, size);
      load_mp_list_file();
      check_slots();
      break;
    default: {
      fuzz_write_file("/data/report.zmp", data, size);
      uint8_t time[7];
      mp_get_data_from_zmp("/data/report.zmp", MP_RUBRIC_TIME, time, sizeof time);
      if (size >= 4) {
        uint8_t buffer[512];
        const uint16_t want = get_le16(&data[2]);
        mp_get_data_from_zmp("/data/report.zmp", get_le16(data), buffer, want < sizeof buffer ? want : sizeof buffer);
      }
      break;
    }
  }
  // Nothing grows from one input to the next: the files of this input go.
  mp_reset();
  read_inotify_events();
  for (const char *d : {"/data/zmp", "/data/csv", "/data/pdf", "/data/mp_list", "/data/report.zmp"}) {
    const std::string path = root_path(d);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) remove_recursive(path.c_str(), S_ISDIR(st.st_mode));
  }
  return 0;
}
