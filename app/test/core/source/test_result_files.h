// The reports the test-result upload (test type 40) sends: the stored reports in their three forms
// ("/home/www/zmp", "/home/www/csv", "/home/www/pdf"), the check of a report name, the remote path
// the name check lists and the uploader's exit status as the end record reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t TEST_RESULT_NAME_SIZE = 125;  // a local or remote name, without its end

struct TEST_RESULT_FILE_ENTRY_TYPE {
  std::string sExtension;   // "zmp", "csv" or "pdf"
  std::string sLocalName;
  std::string sRemoteName;  // the local name, or with "-1", "-2", ... appended
  uint16_t wRenames;
  uint8_t boNameFree;       // the server has no file of the remote name
};

// A report name that may name files: letters, digits, blank, ".", "-" and "_" only, at most 125
// characters, neither empty nor "." or "..". A name from outside that fails is refused, never
// looked up or sent.
bool test_result_name_ok(const std::string &name);

// The upload list: for every report (all stored reports when `all`, else `name`) the forms that
// exist as plain files (links are not followed), in the order zmp, csv, pdf. Names that fail the
// check are logged and left out. All stored reports are those of "/home/www/zmp" (".zmp" files).
std::vector<TEST_RESULT_FILE_ENTRY_TYPE> test_result_file_list(bool all, const std::string &name);

// The stored file of an entry ("/home/www/<ext>/<local name>.<ext>", put through root_path).
std::string test_result_local_file(const TEST_RESULT_FILE_ENTRY_TYPE &e);

// The path the name check lists: "<name>.<ext>" in the login folder (remote directory "."), else
// "<dir>/<name>.<ext>"; every blank of the name preceded by a backslash.
std::string test_result_remote_path(const std::string &dir, const TEST_RESULT_FILE_ENTRY_TYPE &e);

// The uploader's exit status of a failed upload as the end record reports it.
uint8_t test_result_upload_exit(uint8_t status);
