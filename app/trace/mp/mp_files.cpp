// The report files: the data folders and their web views, the files of a report (zmp, and CSV and
// PDF through zmp2flavour), removal, clean-up, and what a user deletes or renames in the folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "common_lib/outside_program.h"
#include "common_lib/str_func.h"
#include "trace/mp/mp_ctrl.h"
#include "trace/mp/mp_log.h"
#include "trace/storage.h"

namespace {

// Tag passed to the shared storage helpers.
constexpr const char *MP_TAG = "MP";
constexpr const char *FILES_OWNER = "daemon";
constexpr const char *ZMP2FLAVOUR = "/usr/appl/zmp2flavour";
// The temporary zmp file lives in a folder only this process may use.
constexpr const char *PRIVATE_DIR = "/tmp/mp_ctrl";
constexpr uint32_t WATCH_MASK = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
// What a user's name for a report may hold (ISO-8859-1): these and the six German umlauts.
constexpr const char *ALLOWED_NAME_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 @-.%=&$,;!'()_~+# "
    "\xE4\xF6\xFC\xC4\xD6\xDC";
// Menu language and device variant values that select German texts and the de code for
// zmp2flavour.
constexpr uint8_t LANGUAGE_GERMAN = 0;
constexpr uint8_t LANGUAGE_GERMAN_CODE = 3;
constexpr uint8_t VARIANT_GERMAN_CODE = 8;

MP_FORMAT_TYPE &format(unsigned f) { return ptMp->a1tFormat[f]; }

bool exists(const std::string &device_path) {
  struct stat st {};
  return lstat(root_path(device_path).c_str(), &st) == 0;
}

// Returns an empty string when the conversion fails, so an empty result stands for both failure
// and empty text. The converted buffer is released with free after it is copied.
std::string converted(const char *from, const char *to, const std::string &text) {
  char *out = convert_character_encoding(from, to, text.c_str(), static_cast<uint32_t>(text.size()));
  if (out == nullptr) return "";
  std::string s(out);
  free(out);
  return s;
}

// Makes sure the folder exists and is a real folder, not a link, since lstat is used. It must also
// belong to this process's effective user, and its mode is reset to 0700. An existing folder with
// another owner makes this fail.
bool private_dir() {
  const std::string dir = root_path(PRIVATE_DIR);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    MP_LOG("Can't create directory \"%s\": %s", PRIVATE_DIR, strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || chmod(dir.c_str(), 0700) != 0) {
    MP_LOG("\"%s\" is no private directory of this process", PRIVATE_DIR);
    return false;
  }
  return true;
}

// Writes all bytes or fails. O_NOFOLLOW refuses a link at the path, mode 0600 limits the file to
// its owner, and interrupted writes are retried.
bool write_zmp_file(const std::string &device_path, const std::vector<uint8_t> &bytes) {
  const int fd = open(root_path(device_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    MP_LOG("Could not open \"%s\" for writing: %s", device_path.c_str(), strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  const bool ok = done == bytes.size();
  if (!ok) MP_LOG("Could not write zmp file \"%s\": %s", device_path.c_str(), strerror(errno));
  close(fd);
  return ok;
}

// Runs zmp2flavour once for all enabled formats from CSV on. Each format adds four arguments:
// output path, text language, code and label. With CSV and PDF enabled and German chosen, the PDF
// gets german_de and the CSV gets english_en, both with de.
void write_zmp2flavour_files(const MP_SLOT_TYPE &slot, const std::string &zmp) {
  const uint8_t language = mp_language();
  const bool german_code = language == LANGUAGE_GERMAN || language == LANGUAGE_GERMAN_CODE ||
                           ptMp->tConf.tDeviceConfig.bVariantIndex == VARIANT_GERMAN_CODE;
  std::vector<std::string> args{ZMP2FLAVOUR, root_path(zmp)};
  for (unsigned f = MP_FORMAT_CSV; f < MP_NOF_FORMATS; ++f) {
    if (format(f).boEnabled == 0) continue;
    args.push_back(root_path(mp_file_path(f, slot.name)));
    args.push_back(language == LANGUAGE_GERMAN && f == MP_FORMAT_PDF ? "german_de" : "english_en");
    args.push_back(german_code ? "de" : "en");
    args.push_back(format(f).pcLabel);
  }
  // argv points into the strings of args, which stay alive until the program has ended.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int status = outside_program_run(argv.data());
  if (status == -1) {
    MP_LOG("Fork for %s failed error: %s", ZMP2FLAVOUR, strerror(errno));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    MP_LOG("Could not run %s error: %s", ZMP2FLAVOUR, strerror(ENOENT));
  } else if (status != 0) {
    MP_LOG("%s exited with %d", ZMP2FLAVOUR, WIFEXITED(status) ? WEXITSTATUS(status) : status);
  }
}

// Renames a format's file of a slot, named file, back to the slot's name.
void rename_file_to_correct_name(const MP_SLOT_TYPE &slot, const std::string &file, unsigned f) {
  const std::string from = std::string(format(f).pcDataDir) + "/" + file;
  const std::string to = mp_file_path(f, slot.name);
  // Nothing happens when the file already has the slot's name or is no longer there.
  if (from == to || !exists(from)) return;
  if (rename(root_path(from).c_str(), root_path(to).c_str()) != 0) {
    MP_LOG("Could not rename file from \"%s\" to \"%s\": %s", from.c_str(), to.c_str(), strerror(errno));
  }
}

// The slot's files of the other formats follow a user's rename of one of them.
void rename_other_output_files(MP_SLOT_TYPE &slot, const std::string &stem, unsigned renamed) {
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    // The renamed format and any format already carrying a user name keep their files. Each other
    // file moves to the new stem, and its name is recorded so that later inotify events still
    // match the slot.
    if (f == renamed || format(f).boEnabled == 0 || !slot.a1FileName[f].empty()) continue;
    const std::string from = mp_file_path(f, slot.name);
    const std::string to = mp_file_path(f, stem);
    if (rename(root_path(from).c_str(), root_path(to).c_str()) != 0) {
      MP_LOG("Can't rename \"%s\" to \"%s\": %s", from.c_str(), to.c_str(), strerror(errno));
      continue;
    }
    slot.a1FileName[f] = stem + "." + format(f).pcExtension;
  }
}

// Finds the slot whose pending move out of format f carries this cookie, or returns -1; inotify
// gives both halves of a move the same cookie.
int slot_of_cookie(unsigned f, uint32_t cookie) {
  for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
    const MP_SLOT_TYPE &s = ptMp->a1tSlot[i];
    if (s.a1boCookie[f] && s.a1dwCookie[f] == cookie) return static_cast<int>(i);
  }
  return -1;
}

// A move into a folder that no slot moved a file out of is ignored, as with a file brought in from
// elsewhere. Otherwise the new name is made fit for the menu, then rejected, ignored or passed to
// the menu as a rename.
void handle_inotify_moved_to(unsigned f, uint32_t cookie, const std::string &file) {
  const int index = slot_of_cookie(f, cookie);
  if (index < 0) return;
  MP_SLOT_TYPE &slot = ptMp->a1tSlot[index];
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  // The name as the menu shows it: ISO-8859-1, at most 24 characters of the allowed set.
  std::string iso = converted("UTF-8", "ISO-8859-1//TRANSLIT", stem);
  if (iso.size() > MP_RENAME_MAX) iso.resize(MP_RENAME_MAX);
  // Characters outside ALLOWED_NAME_CHARS become '~'.
  replace_not_allowed_characters(iso.data(), ALLOWED_NAME_CHARS, '~', false);
  iso = mp_safe_name(iso);
  const std::string name = converted("ISO-8859-1", "UTF-8", iso);

  // Holds the last other slot that already uses the cleaned name, if there is one.
  int other = -1;
  for (unsigned i = 0; i < MP_NOF_SLOTS && !name.empty(); ++i) {
    if (static_cast<int>(i) != index && ptMp->a1tSlot[i].name == name) other = static_cast<int>(i);
  }
  if (other >= 0) {
    // The move replaced the other report's file: this one gets its name back, the other is fetched
    // again.
    rename_file_to_correct_name(slot, file, f);
    MP_SLOT_TYPE &o = ptMp->a1tSlot[other];
    o.name.clear();
    // Only a slot with an id is fetched again. Its data is requested now unless a request is
    // already outstanding.
    o.boDataWanted = o.dwId != 0;
    if (!ptMp->boDataRequestOutstanding) mp_request_next_data();
  } else if (name.empty() || (name == slot.name && slot.a1FileName[f].empty())) {
    rename_file_to_correct_name(slot, file, f);
  } else if (slot.a1FileName[f] != file) {
    slot.a1FileName[f] = file;
    rename_other_output_files(slot, stem, f);
    mp_send_rename(static_cast<unsigned>(index), iso);
    slot.renames.push_back(iso);
  }
  // The move is complete, so a later event with the same cookie no longer matches this slot.
  slot.a1boCookie[f] = false;
}

}  // namespace

// A format with data folder /d and extension csv gives /d/r1.csv for the name r1.
std::string mp_file_path(unsigned f, const std::string &name) {
  return std::string(format(f).pcDataDir) + "/" + name + "." + format(f).pcExtension;
}

int mp_create_dir(const char *device_path) { return storage_create_dir(device_path, MP_TAG); }

int mp_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  return storage_mount(source, target, fstype, flags, MP_TAG);
}

int mp_chown(const char *device_path, const char *user) { return storage_chown(device_path, user, MP_TAG); }

// For each enabled format, the data folder is made, given to daemon and bind-mounted onto the web
// folder so both show the same files. Calling this again replaces each format's watch instead of
// adding a second one.
void mp_setup_directories() {
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    MP_FORMAT_TYPE &fm = format(f);
    if (fm.boEnabled == 0) continue;
    mp_create_dir(fm.pcDataDir);
    mp_chown(fm.pcDataDir, FILES_OWNER);
    mp_create_dir(fm.pcWebDir);
    mp_mount(fm.pcDataDir, fm.pcWebDir, nullptr, MS_BIND);
    const std::string data = root_path(fm.pcDataDir);
    // With null times both times become the current time.
    if (utimensat(AT_FDCWD, data.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
      MP_LOG("utime() failed on \"%s\": %s", fm.pcDataDir, strerror(errno));
    }
    // Without an inotify descriptor the folders are set up but not watched.
    if (ptMp->iInotify < 0) continue;
    if (fm.iWatch >= 0) inotify_rm_watch(ptMp->iInotify, fm.iWatch);
    fm.iWatch = inotify_add_watch(ptMp->iInotify, data.c_str(), WATCH_MASK);
    if (fm.iWatch < 0) MP_LOG("Can't add inotify watch on \"%s\": %s", fm.pcDataDir, strerror(errno));
  }
}

// A file belongs to a slot when it has the slot's user file name or its default name. Slots
// without a name never match. Returns the first match or -1.
int mp_find_slot_of_file(unsigned f, const char *name) {
  for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
    const MP_SLOT_TYPE &s = ptMp->a1tSlot[i];
    if (s.name.empty()) continue;
    if (s.a1FileName[f] == name || s.name + "." + format(f).pcExtension == name) return static_cast<int>(i);
  }
  return -1;
}

// Removes every entry of an enabled data folder that belongs to no slot, folders included.
void clean_up_files() {
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    if (format(f).boEnabled == 0) continue;
    const std::string dir = root_path(format(f).pcDataDir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
      MP_LOG("Cannot open directory \"%s\": %s", format(f).pcDataDir, strerror(errno));
      continue;
    }
    // errno is zeroed before reading and after each removal. A nonzero errno after the loop
    // therefore comes from readdir, not from reaching the end or from remove_recursive.
    errno = 0;
    while (const dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || mp_find_slot_of_file(f, e->d_name) >= 0) {
        continue;
      }
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      // lstat keeps a link from being treated as a folder.
      remove_recursive(path.c_str(), lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      errno = 0;
    }
    if (errno != 0) MP_LOG("Could not read directory entries: %s", strerror(errno));
    closedir(d);
  }
}

// Marks a slot's data as wanted when the file of a checked format is missing, so the report is
// fetched and written again. Slots with id 0 are skipped.
void check_for_missing_files() {
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    if (format(f).boEnabled == 0 || format(f).boCheckMissing == 0) continue;
    for (unsigned i = 0; i < MP_NOF_SLOTS; ++i) {
      MP_SLOT_TYPE &s = ptMp->a1tSlot[i];
      if (s.dwId == 0) continue;
      if (s.name.empty()) {
        MP_LOG("No name for MP at index %d", static_cast<int>(i));
        continue;
      }
      const std::string path = mp_file_path(f, s.name);
      if (access(root_path(path).c_str(), F_OK) == 0) continue;
      // Only a missing file marks the slot; other access errors are logged.
      if (errno == ENOENT) {
        s.boDataWanted = true;
      } else {
        MP_LOG("Can't access \"%s\": %s", path.c_str(), strerror(errno));
      }
    }
  }
}

// Deletes the slot's files under their user names where set, otherwise under the default names. It
// then clears the slot's name, user file names and pending renames. The paths are collected first
// because the names they are built from are cleared in the same loop.
void remove_files(unsigned index) {
  MP_SLOT_TYPE &s = ptMp->a1tSlot[index];
  if (s.name.empty()) return;
  std::vector<std::string> doomed;
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    if (format(f).boEnabled == 0) continue;
    const std::string path = s.a1FileName[f].empty() ? mp_file_path(f, s.name)
                                                     : std::string(format(f).pcDataDir) + "/" + s.a1FileName[f];
    if (exists(path)) doomed.push_back(path);
    s.a1FileName[f].clear();
  }
  s.name.clear();
  s.renames.clear();
  for (const std::string &path : doomed) {
    if (unlink(root_path(path).c_str()) != 0) MP_LOG("Could not delete file \"%s\": %s", path.c_str(), strerror(errno));
  }
}

// The zmp is built and written in the private folder first, and zmp2flavour makes the other
// formats from it into the data folders. Only then is the zmp copied to its own data folder. The
// temporary file is removed even when writing failed.
void write_report_files(unsigned index) {
  const MP_SLOT_TYPE &slot = ptMp->a1tSlot[index];
  if (!private_dir()) return;
  const std::string temporary = std::string(PRIVATE_DIR) + "/" + slot.name + "." + format(MP_FORMAT_ZMP).pcExtension;
  const std::vector<uint8_t> zmp = get_zmp_file(slot.data.data(), slot.data.size(), mp_report_headers());
  if (write_zmp_file(temporary, zmp)) {
    write_zmp2flavour_files(slot, temporary);
    file_func_copy(root_path(temporary).c_str(), root_path(mp_file_path(MP_FORMAT_ZMP, slot.name)).c_str());
  }
  unlink(root_path(temporary).c_str());
}

void handle_inotify_event(int wd, uint32_t mask, uint32_t cookie, const char *name) {
  unsigned f = 0;
  while (f < MP_NOF_FORMATS && !(format(f).boEnabled != 0 && format(f).iWatch == wd)) ++f;
  if (f == MP_NOF_FORMATS) {
    MP_LOG("Unknown inotify watch descriptor <%d>", wd);
    return;
  }
  // A moved-to name is new and cannot match a slot by name, so it is handled by cookie before the
  // lookup.
  if ((mask & IN_MOVED_TO) != 0) {
    handle_inotify_moved_to(f, cookie, name);
    return;
  }
  const int index = mp_find_slot_of_file(f, name);
  if (index < 0) return;
  MP_SLOT_TYPE &slot = ptMp->a1tSlot[index];
  // Deleting one file of a report removes the rest of that report and tells the menu. The deletes
  // done by remove_files raise further events, but the slot's name is cleared by then, so those
  // events find no slot.
  if ((mask & IN_DELETE) != 0) {
    remove_files(static_cast<unsigned>(index));
    slot.boDeletePending = true;
    mp_send_notice(static_cast<unsigned>(index));
  } else if ((mask & IN_MOVED_FROM) != 0) {
    // Kept until the matching IN_MOVED_TO arrives.
    slot.a1boCookie[f] = true;
    slot.a1dwCookie[f] = cookie;
  }
}

// The front of the queue is the oldest name sent to the menu. Result 0 accepts it, 1 to 3 refuse
// it without a log, and higher values are logged. In every case the front is dropped.
void handle_rename_response(unsigned index, uint8_t result) {
  MP_SLOT_TYPE &slot = ptMp->a1tSlot[index];
  if (slot.renames.empty()) return;
  if (result == 0) {
    // The menu took the name it was sent (ISO-8859-1); the slot keeps names as UTF-8.
    const std::string name = converted("ISO-8859-1", "UTF-8", slot.renames.front());
    if (!name.empty()) slot.name = mp_safe_name(name);
  } else if (result > 3) {
    MP_LOG("Received unknown rename result: %u", result);
  }
  slot.renames.pop_front();
  // Files keep their user names while replies are still due. After the last reply they move to the
  // slot's name, which is the accepted name or the old one if refused. If r1.csv was renamed to
  // trip.csv and accepted, the name becomes trip after mp_safe_name and the file already matches;
  // if refused, trip.csv goes back to r1.csv.
  if (!slot.renames.empty()) return;
  for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
    if (format(f).boEnabled != 0 && !slot.a1FileName[f].empty()) rename_file_to_correct_name(slot, slot.a1FileName[f], f);
    slot.a1FileName[f].clear();
  }
  // The saved list is updated only when the last reply accepted a name.
  if (result == 0) save_mp_list_file();
}
