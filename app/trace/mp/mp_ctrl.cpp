// The main loop of mp_ctrl, its messages, and the slot list with the fetching of report data.
#include "trace/mp/mp_ctrl.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "kerdosem/source/msg_type_id.h"
#include "trace/mp/mp_log.h"

namespace {

// The single state of mp_ctrl; the other files reach it through ptMp.
MP_CTRL_TYPE tMp;

// Defaults that mp_reset restores: every format disabled until the first full configuration, only
// zmp checked for missing files, no inotify watch.
constexpr MP_FORMAT_TYPE FORMATS[MP_NOF_FORMATS] = {
    {"zmp", nullptr, "/data/zmp", "/home/www/zmp", 0, 1, -1},
    {"csv", "CSV", "/data/csv", "/home/www/csv", 0, 0, -1},
    {"pdf", "PDF", "/data/pdf", "/home/www/pdf", 0, 0, -1},
};

// Where the configuration holds the report settings: the language in the general item, the four
// report-header texts in the installer item.
constexpr unsigned LANGUAGE_AT = 0;
constexpr unsigned REPORT_HEADERS_AT = 0;

constexpr std::size_t INOTIFY_BLOCK = 8704;

// Body offsets (message byte - 15).
constexpr unsigned SLOT_LIST_AT = 1;
// The event byte, then one little-endian 32-bit id per slot: 1 + 4 * 50 = 201 bytes.
constexpr uint16_t SLOT_LIST_BODY = SLOT_LIST_AT + 4 * MP_NOF_SLOTS;
constexpr unsigned CHUNK_LAST_AT = 3;
constexpr unsigned CHUNK_SLOT_AT = 4;
constexpr unsigned CHUNK_DATA_AT = 5;
// 5 + 277 = 282 bytes, the whole MP_IND_BODY; all 277 data bytes of every chunk are appended.
constexpr uint16_t CHUNK_BODY = CHUNK_DATA_AT + MP_CHUNK_DATA;
constexpr unsigned CHUNK_ACK_BYTES = 4;  // chunk number, last flag and slot, echoed

// A new message stamped as sent by mp_ctrl, or NULL when creating it fails; every caller then
// drops what it would have sent.
LX_MSG_TYPE *mp_msg(uint16_t type, uint16_t body) {
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m != nullptr) {
    m->tCtrl.bMsgTypeId = MP_CTRL_ID;
    m->tCtrl.eSender = IPC_MP_CTRL;
  }
  return m;
}

// Body: event, slot and, when a name is given, its bytes cut to 40, with no terminating zero
// added. The message is released here only when sending fails.
void send_req(uint8_t event, unsigned slot, const std::string *name) {
  LX_MSG_TYPE *m = mp_msg(MSG_MC_MP_REQ, MP_REQ_BODY);
  if (m == nullptr) return;
  m->abBody[0] = event;
  m->abBody[1] = static_cast<uint8_t>(slot);
  if (name != nullptr) memcpy(&m->abBody[2], name->data(), name->size() < MP_REQ_NAME_SIZE ? name->size() : MP_REQ_NAME_SIZE);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// Each handler checks the body length before reading fixed offsets, so every offset stays inside
// the received body; a short message is logged and dropped.
bool body_at_least(const LX_MSG_TYPE *m, uint16_t size, const char *what) {
  if (msg_body_length(m) >= size) return true;
  MP_LOG("%s with %u body bytes dropped", what, msg_body_length(m));
  return false;
}

bool valid_slot(unsigned slot, const char *what) {
  if (slot < MP_NOF_SLOTS) return true;
  MP_LOG("%s for slot %u dropped", what, slot);
  return false;
}

// Runs once per start, on the first MSG_CC_FULL_CONFIGURATION_SENT, before conf_chain_take gets
// that message. The list file is loaded before old files are cleaned up and missing ones checked.
void first_full_configuration() {
  for (MP_FORMAT_TYPE &f : tMp.a1tFormat) f.boEnabled = 1;
  mp_setup_directories();
  load_mp_list_file();
  clean_up_files();
  check_for_missing_files();
}

// The list is acknowledged first, and a slot whose id is unchanged is left alone. For a changed id
// the old report's files are removed. The slot is then fetched unless the id is 0 or a delete is
// pending: slot 3 going from 0x10 to 0x11 gets boDataWanted. A fetch starts here only when none is
// outstanding.
void slot_list(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, SLOT_LIST_BODY, "slot list")) return;
  mp_send_ind(MP_IND_LIST_ACK, nullptr, 0);
  for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
    MP_SLOT_TYPE &s = tMp.a1tSlot[i];
    const uint32_t id = get_le32(&m->abBody[SLOT_LIST_AT + 4 * i]);
    if (id == s.dwId) continue;
    s.dwId = id;
    if (id == 0) {
      s.boDataWanted = false;
    } else if (!s.boDeletePending) {
      s.boDataWanted = true;
    }
    remove_files(i);
  }
  save_mp_list_file();
  if (!tMp.boDataRequestOutstanding) mp_request_next_data();
}

void data_chunk(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, CHUNK_BODY, "data chunk")) return;
  const uint8_t index = m->abBody[CHUNK_SLOT_AT];
  if (!valid_slot(index, "data chunk")) return;
  MP_SLOT_TYPE &s = tMp.a1tSlot[index];
  // The limit counts whole chunks. After 3785 chunks (1048445 bytes) the next would reach 1048722
  // bytes, above 1048576, so the report is marked dropped. This is logged once, and later chunks
  // are still acknowledged so the menu goes on to the last one.
  if (s.data.size() + MP_CHUNK_DATA > MP_DATA_MAX) {
    if (!s.boDataOverflow) MP_LOG("MP data of slot %u exceeds %u bytes: report dropped", index, MP_DATA_MAX);
    s.boDataOverflow = true;
  } else {
    // Capacity grows from 1024 bytes by doubling, so a large report is not reallocated on every
    // chunk.
    if (s.data.capacity() - s.data.size() < MP_CHUNK_DATA) s.data.reserve(s.data.capacity() < 1024 ? 1024 : 2 * s.data.capacity());
    s.data.insert(s.data.end(), &m->abBody[CHUNK_DATA_AT], &m->abBody[CHUNK_DATA_AT + MP_CHUNK_DATA]);
  }
  // Body bytes 1 to 4 are echoed: chunk number, last flag and slot.
  mp_send_ind(MP_IND_CHUNK_ACK, &m->abBody[1], CHUNK_ACK_BYTES);
  if (m->abBody[CHUNK_LAST_AT] == 0) return;

  // On the last chunk, a report without overflow gets its name and files; if no name is found, the
  // slot's name and files stay as they were. Either way the buffer is freed, the slot counts as
  // fetched and the next wanted slot is requested.
  if (!s.boDataOverflow) {
    const std::string name = get_mp_name(s.data.data(), s.data.size(), index);
    if (!name.empty()) {
      s.name = name;
      write_report_files(index);
    }
  }
  s.data.clear();
  s.data.shrink_to_fit();
  s.boDataOverflow = false;
  save_mp_list_file();
  s.boDataWanted = false;
  tMp.boDataRequestOutstanding = false;
  mp_request_next_data();
}

// Byte 1 is the slot; byte 2 is nonzero when the menu removed the report, and then the slot is
// emptied and the list saved. A refusal makes a slot that still has an id wanted again. Then the
// next queued removal notice is sent, so only one notice is outstanding at a time.
void removal_answer(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, 3, "removal answer") || !valid_slot(m->abBody[1], "removal answer")) return;
  MP_SLOT_TYPE &s = tMp.a1tSlot[m->abBody[1]];
  s.boDeletePending = false;
  if (m->abBody[2] != 0) {
    s.dwId = 0;
    s.boDataWanted = false;
    save_mp_list_file();
  } else if (s.dwId != 0) {
    s.boDataWanted = true;
    if (!tMp.boDataRequestOutstanding) mp_request_next_data();
  }
  if (tMp.notices.empty()) {
    tMp.boNoticeOutstanding = false;
    return;
  }
  const uint8_t next = tMp.notices.front();
  tMp.notices.pop_front();
  send_req(MP_REQ_REMOVED, next, nullptr);
}

void mp_ind(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, 1, "MSG_CC_MP_IND")) return;
  switch (m->abBody[0]) {
    case MP_IND_SLOT_LIST:
      slot_list(m);
      break;
    case MP_IND_CHUNK:
      data_chunk(m);
      break;
    case MP_IND_REMOVAL_ANSWER:
      removal_answer(m);
      break;
    case MP_IND_RENAME_ANSWER:
      if (body_at_least(m, 3, "rename answer") && valid_slot(m->abBody[1], "rename answer")) {
        handle_rename_response(m->abBody[1], m->abBody[2]);
      }
      break;
    default:
      MP_LOG("Received unexpected MSG_CC_MP_IND event <%d>", m->abBody[0]);
      break;
  }
}

void mp_req(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, 1, "MSG_CC_MP_REQ")) return;
  switch (m->abBody[0]) {
    case MP_REQ_CONVERT:
      // A conversion needs the report's name, which is known only once its data arrived or the
      // list file gave it.
      if (body_at_least(m, 2, "convert request") && valid_slot(m->abBody[1], "convert request")) {
        const MP_SLOT_TYPE &s = tMp.a1tSlot[m->abBody[1]];
        if (s.name.empty()) {
          MP_LOG("No report in slot %u to convert", m->abBody[1]);
        } else {
          mp_converter_start(s.name.c_str(), m->abBody[1], mp_language());
        }
      }
      break;
    case EVENT_MC_MP_REQ_EXPORT:
      mp_export_handle_export_request(m);
      break;
    default:
      MP_LOG("Received unexpected MSG_CC_MP_REQ event <%d>", m->abBody[0]);
      break;
  }
}

}  // namespace

MP_CTRL_TYPE *ptMp = &tMp;

uint8_t mp_language() { return tMp.tConf.tGeneral[LANGUAGE_AT]; }
const uint8_t *mp_report_headers() { return &tMp.tConf.tInstaller[REPORT_HEADERS_AT]; }

// The body is always MP_IND_BODY bytes, and count bytes go after the event byte, so count must fit
// in the 281 bytes there.
void mp_send_ind(uint8_t event, const uint8_t *bytes, unsigned count) {
  LX_MSG_TYPE *m = mp_msg(MSG_MC_MP_IND, MP_IND_BODY);
  if (m == nullptr) return;
  m->abBody[0] = event;
  if (bytes != nullptr) memcpy(&m->abBody[1], bytes, count);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// Requests the lowest-numbered wanted slot, clearing its buffer first. Callers call this only when
// no request is outstanding, so reports are fetched one at a time. With no slot wanted, the
// outstanding flag keeps its value.
void mp_request_next_data() {
  for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
    MP_SLOT_TYPE &s = tMp.a1tSlot[i];
    if (!s.boDataWanted) continue;
    s.data.clear();
    s.boDataOverflow = false;
    send_req(MP_REQ_DATA, i, nullptr);
    tMp.boDataRequestOutstanding = true;
    return;
  }
}

// Notices go out one at a time: while one waits for the menu's answer, later slots queue and
// removal_answer sends them in order.
void mp_send_notice(unsigned slot) {
  if (tMp.boNoticeOutstanding) {
    tMp.notices.push_back(static_cast<uint8_t>(slot));
    return;
  }
  tMp.boNoticeOutstanding = true;
  send_req(MP_REQ_REMOVED, slot, nullptr);
}

void mp_send_rename(unsigned slot, const std::string &iso_name) { send_req(MP_REQ_RENAME, slot, &iso_name); }

namespace {

// The slot holds what a new one holds.
bool slot_is_new(const MP_SLOT_TYPE &s) {
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    if (!s.a1FileName[f].empty() || s.a1boCookie[f] || s.a1dwCookie[f] != 0) return false;
  }
  return s.dwId == 0 && s.name.empty() && !s.boDataWanted && !s.boDeletePending && s.renames.empty() &&
         s.data.empty() && !s.boDataOverflow;
}

}  // namespace

void mp_reset() {
  for (MP_FORMAT_TYPE &f : tMp.a1tFormat) {
    // Watches are removed before FORMATS overwrites their descriptors with -1; the inotify
    // descriptor itself stays open.
    if (f.iWatch >= 0 && tMp.iInotify >= 0) inotify_rm_watch(tMp.iInotify, f.iWatch);
  }
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) tMp.a1tFormat[f] = FORMATS[f];
  // A slot that holds nothing stays as it is: making a new one allocates (its queue of names), and
  // a second start in one process (tests, fuzz targets) finds most slots unused.
  for (MP_SLOT_TYPE &s : tMp.a1tSlot) {
    if (!slot_is_new(s)) s = MP_SLOT_TYPE{};
  }
  tMp.boDataRequestOutstanding = false;
  tMp.boNoticeOutstanding = false;
  tMp.notices.clear();
  tMp.boFirstFullConfigSeen = false;
  memset(static_cast<void *>(&tMp.tConf), 0, sizeof tMp.tConf);
  mp_export_init();
}

void init_mp_ctrl() {
  // Nonblocking, so read_inotify_events ends at EAGAIN. If inotify fails, the process runs without
  // watches.
  tMp.iInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (tMp.iInotify < 0) MP_LOG("Initializing inotify failed: %s", strerror(errno));
  mp_reset();
}

void read_inotify_events() {
  alignas(inotify_event) char block[INOTIFY_BLOCK];
  for (;;) {
    // Reads until nothing is left: EINTR retries, EAGAIN ends quietly, other errors are logged and
    // end the read.
    const ssize_t n = read(tMp.iInotify, block, sizeof block);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) MP_LOG("Could not read inotify events: %s", strerror(errno));
      if (errno != EINTR) return;
      continue;
    }
    if (n == 0) return;
    // Each event takes its header plus len name bytes, and the loop ends once a full header no
    // longer fits. Events without a name, or on directories, are skipped.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(&block[at]);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || (e->mask & IN_ISDIR) != 0) continue;
      handle_inotify_event(e->wd, e->mask, e->cookie, e->name);
    }
  }
}

void mp_message_evaluation(LX_MSG_TYPE **msg) {
  const LX_MSG_TYPE *m = *msg;
  const uint16_t type = msg_type(m);
  if (conf_chain_message(type)) {
    // Only the first full configuration after a start triggers the setup; every configuration
    // message then goes to conf_chain_take.
    const bool first = type == MSG_CC_FULL_CONFIGURATION_SENT && !tMp.boFirstFullConfigSeen;
    if (first) {
      tMp.boFirstFullConfigSeen = true;
      first_full_configuration();
    }
    conf_chain_take(IPC_MP_CTRL, msg, &tMp.tConf);
    return;
  }
  switch (type) {
    case MSG_CC_MP_IND:
      mp_ind(m);
      break;
    case MSG_CC_MP_REQ:
      mp_req(m);
      break;
    case MSG_CC_EVENT_INFO:
      if (msg_body_length(m) >= 1 && m->abBody[0] == 0) {
        mp_export_handle_usb_dev_detected(m);
      } else {
        MP_LOG("Received unexpected MSG_CC_EVENT_INFO event <%d>", msg_body_length(m) >= 1 ? m->abBody[0] : -1);
      }
      break;
    case MSG_EXPIRY:
      // A timer message counts only when its body begins with the bytes of the export timer's
      // handle.
      if (msg_body_length(m) >= TIMER_HANDLE_SIZE && memcmp(m->abBody, &tMp.tExportTimer, TIMER_HANDLE_SIZE) == 0) {
        mp_export_handle_mass_storage_timeout();
      } else {
        MP_LOG("Invalid timer id <%u>", msg_body_length(m) >= 2 ? get_be16(m->abBody) : 0u);
      }
      break;
    default:
      MP_LOG("Unhandled message <%u>", type);
      break;
  }
}

void mp_ctrl() {
  init_mp_ctrl();
  for (;;) {
    // The list is rebuilt each pass because converters come and go, and it ends with -1. Index 0
    // is inotify when it exists. A ready pidfd needs no branch, since mp_converters_collect runs
    // after every wakeup; an index at or past the terminator is logged.
    std::vector<int32_t> fds;
    if (tMp.iInotify >= 0) fds.push_back(tMp.iInotify);
    for (const MP_CONVERTER_TYPE &c : tMp.converters) {
      if (c.iPidFd >= 0) fds.push_back(c.iPidFd);
    }
    fds.push_back(-1);
    LX_MSG_TYPE *msg = nullptr;
    const int32_t ready = rcv_msg_extended(IPC_MP_CTRL, &msg, fds.data(), -1);
    if (msg != nullptr) {
      mp_message_evaluation(&msg);
      release_msg(&msg);
    } else if (ready == 0 && tMp.iInotify >= 0) {
      read_inotify_events();
    } else if (ready < 0 || static_cast<std::size_t>(ready) >= fds.size() - 1) {
      MP_LOG("Unknown message source");
    }
    mp_converters_collect();
  }
}
