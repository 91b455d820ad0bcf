// mp_ctrl (row 67): the Linux side of the menu's measurement reports (MPs). It fetches the data of
// every report the menu lists, writes it as a zmp file and, through zmp2flavour, as CSV and PDF
// files into data folders that the web server shows, keeps the slot list in "/data/mp_list", follows
// what a user deletes or renames there, and converts and exports reports on request.
//
// Report names come from the menu's data and from the list file: before a name becomes part of a
// path, "/", control characters and a leading "." become "~" (mp_safe_name), so that no path leaves
// the data folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common_lib/configuration/source/configuration.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"

inline constexpr unsigned MP_NOF_SLOTS = 50;
inline constexpr unsigned MP_NOF_FORMATS = 3;
inline constexpr unsigned MP_NAME_MAX = 25;         // characters of the name record
inline constexpr unsigned MP_RENAME_MAX = 24;       // characters of a name a user gives
inline constexpr unsigned MP_CHUNK_DATA = 277;      // data bytes of a chunk
inline constexpr uint32_t MP_DATA_MAX = 1u << 20;   // the most data one report may bring
inline constexpr uint16_t MP_RECORD_NAME = 0x0099;
inline constexpr uint16_t MP_RECORD_DROPPED = 15;   // never written to a zmp file
inline constexpr uint16_t MP_RUBRIC_TIME = 9;       // the report's creation time

enum MP_FORMAT_ID : uint8_t { MP_FORMAT_ZMP = 0, MP_FORMAT_CSV = 1, MP_FORMAT_PDF = 2 };

// MSG_CC_MP_IND events (menu -> mp_ctrl) and MSG_MC_MP_IND events (mp_ctrl -> menu).
enum MP_IND_EVENT : uint8_t {
  MP_IND_SLOT_LIST = 0,
  MP_IND_LIST_ACK = 1,
  MP_IND_CHUNK = 2,
  MP_IND_CHUNK_ACK = 3,
  MP_IND_REMOVAL_ANSWER = 4,
  MP_IND_RENAME_ANSWER = 5,
  MP_IND_CONVERT_PROGRESS = 6,
  MP_IND_EXPORT_PROGRESS = 7,
};
// MSG_MC_MP_REQ events (mp_ctrl -> menu) and MSG_CC_MP_REQ events (menu -> mp_ctrl).
enum MP_REQ_EVENT : uint8_t {
  MP_REQ_DATA = 0,
  MP_REQ_REMOVED = 1,
  MP_REQ_RENAME = 2,
  MP_REQ_CONVERT = 3,
  EVENT_MC_MP_REQ_EXPORT = 4,
};

inline constexpr uint16_t MP_IND_BODY = 282;
inline constexpr uint16_t MP_REQ_BODY = 52;
inline constexpr unsigned MP_REQ_NAME_SIZE = 40;

struct MP_FORMAT_TYPE {
  const char *pcExtension;
  const char *pcLabel;  // zmp2flavour's label, NULL for zmp
  const char *pcDataDir;
  const char *pcWebDir;
  uint8_t boEnabled;
  uint8_t boCheckMissing;
  int iWatch;  // inotify watch descriptor, -1 none
};

struct MP_SLOT_TYPE {
  uint32_t dwId = 0;               // 0: empty
  std::string name;                // UTF-8, safe as a file name; "" until known
  bool boDataWanted = false;
  bool boDeletePending = false;
  std::string a1FileName[MP_NOF_FORMATS];  // a user's name of the format's file while a rename is pending
  bool a1boCookie[MP_NOF_FORMATS] = {};    // a user moved the format's file away...
  uint32_t a1dwCookie[MP_NOF_FORMATS] = {};  // ...with this inotify cookie
  std::deque<std::string> renames;         // names proposed to the menu (ISO-8859-1), oldest first
  std::vector<uint8_t> data;               // MP data being received
  bool boDataOverflow = false;             // more than MP_DATA_MAX bytes came: the report is dropped
};

// One file of an export: its path and the report's creation time (rubric 9).
struct MP_EXPORT_FILE_TYPE {
  std::string path;
  bool boTime = false;
  uint8_t bSec = 0, bMin = 0, bHour = 0, bDay = 0, bMonth = 0;
  uint16_t wYear = 0;
};

enum MP_EXPORT_STATE : uint8_t { MP_EXPORT_IDLE = 0, MP_EXPORT_WAITING = 1, MP_EXPORT_EXPORTING = 2 };

struct MP_CONVERTER_TYPE {
  pid_t pid;
  int iPidFd;  // readable when the child ended; -1 where the kernel has none
};

struct MP_CTRL_TYPE {
  MP_FORMAT_TYPE a1tFormat[MP_NOF_FORMATS];
  MP_SLOT_TYPE a1tSlot[MP_NOF_SLOTS];
  int iInotify = -1;
  bool boDataRequestOutstanding = false;
  bool boNoticeOutstanding = false;
  std::deque<uint8_t> notices;  // slots whose removal notice waits for the menu's answer to the last
  bool boFirstFullConfigSeen = false;
  ALL_CONF_TYPE tConf{};
  // Export.
  MP_EXPORT_STATE eExportState = MP_EXPORT_IDLE;
  uint8_t bExportStep = 0;
  uint8_t bExportTotal = 0;
  uint8_t bExportStatus = 0;
  std::vector<uint8_t> exportSlots;
  std::vector<MP_EXPORT_FILE_TYPE> exportFiles;
  bool boExportMounted = false;  // mp_ctrl mounted the stick itself (else it belongs to trace_ctrl)
  TIMER_HANDLE_TYPE tExportTimer{};
  // Converter children not yet collected.
  std::vector<MP_CONVERTER_TYPE> converters;
};
extern MP_CTRL_TYPE *ptMp;

// ---- the process ----
void mp_ctrl();
void init_mp_ctrl();
// Dispatches one message; the caller keeps and releases it.
void mp_message_evaluation(LX_MSG_TYPE **msg);
void read_inotify_events();
// Back to the state of a fresh start (formats disabled, slots empty, no watches); for harnesses.
void mp_reset();

// ---- report data (mp_data.cpp) ----
// Walks the records of MP data; calls visit(id, record, record length, header size) for each until
// it returns false. Returns false, logged, for an unknown version or a record past the end.
using MP_RECORD_VISIT = bool (*)(void *user, uint16_t id, const uint8_t *record, uint32_t length, uint32_t header);
bool mp_walk_records(const uint8_t *data, std::size_t size, MP_RECORD_VISIT visit, void *user);
// The report's name (record 0x0099) as a safe UTF-8 file name; "" when there is none.
std::string get_mp_name(const uint8_t *data, std::size_t size, unsigned slot);
// The whole zmp file of MP data, with the four report-header texts (each 30 bytes, may be NULL).
std::vector<uint8_t> get_zmp_file(const uint8_t *data, std::size_t size, const uint8_t *headers);
// Reads the data of a rubric of a zmp file; 1 when exactly size bytes were read, else 0.
int mp_get_data_from_zmp(const char *path, uint16_t id, void *buffer, uint16_t size);
// A name made safe as a file name: "/", control characters and a leading "." become "~".
std::string mp_safe_name(const std::string &name);

// One line of the list file (without its line end): 0 and the slot, id and name, or a reason text
// for the log.
const char *mp_parse_list_line(const char *line, uint8_t *slot, uint32_t *id, std::string *name);
void load_mp_list_file();
void save_mp_list_file();

// ---- files (mp_files.cpp) ----
int mp_create_dir(const char *device_path);
int mp_mount(const char *source, const char *target, const char *fstype, unsigned long flags);
int mp_chown(const char *device_path, const char *user);
void mp_setup_directories();
void clean_up_files();
void check_for_missing_files();
void remove_files(unsigned slot);
int mp_find_slot_of_file(unsigned format, const char *name);
void write_report_files(unsigned slot);
void handle_inotify_event(int wd, uint32_t mask, uint32_t cookie, const char *name);
void handle_rename_response(unsigned slot, uint8_t result);
// "%s/%s.%s" of a format's data folder, a name and the extension.
std::string mp_file_path(unsigned format, const std::string &name);

// ---- requests to the menu (mp_ctrl.cpp) ----
void mp_request_next_data();
void mp_send_notice(unsigned slot);
void mp_send_rename(unsigned slot, const std::string &iso_name);
void mp_send_ind(uint8_t event, const uint8_t *bytes, unsigned count);
// The configured language and the report-header texts.
uint8_t mp_language();
const uint8_t *mp_report_headers();

// ---- conversion and export (mp_convert.cpp, mp_export.cpp) ----
void mp_converter_start(const char *name, uint8_t slot, uint8_t language);
void mp_converters_collect();
void mp_export_init();
void mp_export_handle_export_request(const LX_MSG_TYPE *msg);
void mp_export_handle_usb_dev_detected(const LX_MSG_TYPE *msg);
void mp_export_handle_mass_storage_timeout();
int mp_export_copy_file(const char *source, const char *destination);
// Whether the kernel's command line ("/proc/cmdline") names an NFS root: then the stick of an export
// is not ejected.
bool mp_export_nfs_root();
