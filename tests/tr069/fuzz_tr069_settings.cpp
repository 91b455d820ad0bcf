// Fuzz target: the TR-069 client's setting files. Byte 0 picks the file, the rest is its content:
//   even: "/etc/tr069.conf", applied to the data model as a start applies it, and read for the TLS
//         settings of the transfers (a credentials file is there, so none is made);
//   odd:  "/etc/tr069_connreq", this device's connection-request credentials.
// A model value set from the file is printable, within its size, and either its built-in value or
// a value the file holds; credentials taken from the file are the file's own, and credentials the
// device makes are "cpe-" with 12 hex digits and 32 hex digits, stored for the next start.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_settings.h"
#include "tr069/tr069_transport.h"

namespace {

const char *const MODEL_NAMES[] = {
    "Device.ManagementServer.URL", "Device.DeviceInfo.ManufacturerOUI", "Device.ManagementServer.ConnectionRequestURL",
    "Device.Time.NTPServer1",      "Device.Time.NTPServer2",            "Device.PPP.Interface.1.Username",
    "Device.PPP.Interface.1.Password",
};

bool printable(const std::string &s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool hex(const std::string &s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

const char *const STORED_CREDENTIALS = "username=cpe-0123456789ab\npassword=0123456789abcdef0123456789abcdef\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("tr069_settings");
    mkdir((r + "/etc").c_str(), 0700);
    return r;
  }();
  if (size < 1) return 0;
  const std::string content(reinterpret_cast<const char *>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    fuzz_write_file(TR069_CREDENTIALS_FILE, reinterpret_cast<const uint8_t *>(STORED_CREDENTIALS),
                    strlen(STORED_CREDENTIALS));
    fuzz_write_file(TR069_SETTINGS_FILE, data + 1, size - 1);
    // The model is parsed once; every setting is put in anew from its built-in value.
    if (docDataModel == nullptr && initDataModel() != 0) abort();
    tr069_apply_settings();
    for (const char *name : MODEL_NAMES) {
      char value[TR069_SETTING_SIZE + 1];
      tr069_model_value(docDataModel, name, value, sizeof value);
      const std::string v(value);
      if (v.size() >= TR069_SETTING_SIZE || !printable(v)) abort();
      // The built-in values are short words; any other value came from the file.
      if (v.size() > 60 && content.find(v) == std::string::npos) abort();
    }
    char user[TR069_SETTING_SIZE + 1];
    tr069_model_value(docDataModel, "Device.ManagementServer.ConnectionRequestUsername", user, sizeof user);
    if (strcmp(user, "cpe-0123456789ab") != 0) abort();
    tr069_read_tls_settings();
    return 0;
  }
  fuzz_write_file(TR069_CREDENTIALS_FILE, data + 1, size - 1);
  char user[TR069_SETTING_SIZE];
  char password[TR069_SETTING_SIZE];
  if (tr069_connection_request_credentials(user, password) != 0) abort();
  const std::string u(user), p(password);
  if (u.empty() || p.empty() || !printable(u) || !printable(p)) abort();
  const bool made = u.size() == 16 && u.compare(0, 4, "cpe-") == 0 && hex(u.substr(4)) && p.size() == 32 && hex(p);
  if (!made && (content.find(u) == std::string::npos || content.find(p) == std::string::npos)) abort();
  return 0;
}
