/*
 * Finds the stored reports of the result upload, checks report names and builds the local and
 * remote paths of each form. test_result_file_list takes either every ".zmp" name from the zmp
 * directory or the one name it is given. It puts each name through test_result_name_ok and keeps,
 * in zmp, csv, pdf order, only the forms that lstat shows to be regular files.
 * test_result_remote_path escapes blanks for the name check. test_result_upload_exit turns an
 * uploader status into the end record's value.
 */
#include "test/core/source/test_result_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"

namespace {

// This order sets the order of a report's entries in the list.
constexpr const char *kExtensions[] = {"zmp", "csv", "pdf"};

bool is_plain_file(const std::string &path) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link is not S_ISREG and its form is left out.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void log_refused(const std::string &name) {
  // The printed name is cut to at most 125 characters by the precision argument.
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST test_result_file_list(): report name refused: \"%.*s\"",
               static_cast<int>(std::min<std::size_t>(name.size(), TEST_RESULT_NAME_SIZE)), name.c_str());
}

}  // namespace

bool test_result_name_ok(const std::string &name) {
  // A '/' is not among the allowed characters, so a name that passes is a single path component.
  // "." and ".." are refused separately.
  if (name.empty() || name.size() > TEST_RESULT_NAME_SIZE || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string test_result_local_file(const TEST_RESULT_FILE_ENTRY_TYPE &e) {
  // Example: extension "csv" and name "day1" give root_path("/home/www/csv/day1.csv").
  return root_path("/home/www/" + e.sExtension + "/" + e.sLocalName + "." + e.sExtension);
}

std::vector<TEST_RESULT_FILE_ENTRY_TYPE> test_result_file_list(bool all, const std::string &name) {
  std::vector<std::string> names;
  if (all) {
    DIR *d = opendir(root_path("/home/www/zmp").c_str());
    if (d == nullptr) {
      error_report(ERR_SYSLOG | ERR_DEBUG_MSG, SEV_PRINT, "TEST test_result_file_list(): directory does not exists!");
    } else {
      while (const dirent *e = readdir(d)) {
        const std::size_t n = strlen(e->d_name);
        // Entries without ".zmp" in them are skipped, which also drops "." and "..". The last four
        // characters are removed, so "day1.zmp" gives "day1", and the name is cut to 125
        // characters.
        if (strstr(e->d_name, ".zmp") == nullptr || n < 4) continue;
        names.emplace_back(e->d_name, std::min(n - 4, TEST_RESULT_NAME_SIZE));
      }
      closedir(d);
    }
  } else {
    // The single name is not checked here. It goes through the same check in the loop below as
    // listed names do.
    names.push_back(name);
  }
  std::vector<TEST_RESULT_FILE_ENTRY_TYPE> list;
  for (const std::string &n : names) {
    if (!test_result_name_ok(n)) {
      log_refused(n);
      continue;
    }
    for (const char *ext : kExtensions) {
      // The remote name starts equal to the local name, with no renames and the name not yet known
      // to be free.
      TEST_RESULT_FILE_ENTRY_TYPE e{ext, n, n, 0, 0};
      if (is_plain_file(test_result_local_file(e))) list.push_back(e);
    }
  }
  return list;
}

std::string test_result_remote_path(const std::string &dir, const TEST_RESULT_FILE_ENTRY_TYPE &e) {
  std::string name;
  for (const char c : e.sRemoteName) {
    if (c == ' ') name += '\\';
    name += c;
  }
  const std::string file = name + "." + e.sExtension;
  return dir == "." ? file : dir + "/" + file;
}

uint8_t test_result_upload_exit(uint8_t status) {
  // Statuses up to 100 pass unchanged. The listed higher values map to fixed codes, and any other
  // value maps to 16.
  if (status <= 100) return status;
  switch (status) {
    case 105: return 23;
    case 120: return 10;
    case 135: return 14;
    case 155: return 26;
    case 156: case 203: return 11;
    case 163: return 12;
    case 169: return 27;
    case 193: return 28;
    case 194: return 29;
    default: return 16;
  }
}
