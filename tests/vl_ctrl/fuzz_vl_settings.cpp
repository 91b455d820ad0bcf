// Fuzz target: vl_ctrl's setting files. Byte 0 picks the file, the rest is its content:
//   0 "/etc/vl_checks.conf" (the carrier host and the transfer time-out of the checks);
//   1 "/etc/update_account.conf" (the salt of the update checks' derived account), then the account
//     made with it;
//   2 the routing daemons' vty password file.
// The host ends inside its field and holds only printable characters, the time-out stays within
// its bounds; a salt is printable, and an account made from it never holds more than its fields
// (none is made from a salt of fewer than two characters); a vty password taken is one word of
// printable characters (it is written into the daemons' configuration as it is), and every usable
// first line is taken.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "common_lib/update/update_check.h"
#include "vl_ctrl/bgp/vl_bgp.h"
#include "vl_ctrl/vl_ctrl/vl_checks.h"

namespace {

constexpr uint32_t MAX_TRANSFER_SECONDS = 300;  // the longest time-out the setting may give

bool printable_word(const std::string &s, bool blanks) {
  for (unsigned char c : s) {
    if (c < (blanks ? 0x20 : 0x21) || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("vl_settings");
    mkdir((r + "/etc").c_str(), 0700);
    return r;
  }();
  if (size < 1) return 0;
  const uint8_t *content = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      if (!fuzz_write_file(VL_CHECKS_SETTINGS_FILE, content, n)) abort();
      const VL_CHECKS_SETTINGS_TYPE s = vl_checks_settings();
      const size_t host = strnlen(s.acCarrierHost, sizeof s.acCarrierHost);
      if (host == sizeof s.acCarrierHost || !printable_word(std::string(s.acCarrierHost, host), true)) abort();
      if (s.dwTransferSeconds < 1 || s.dwTransferSeconds > MAX_TRANSFER_SECONDS) abort();
      break;
    }
    case 1: {
      if (!fuzz_write_file(UPDATE_ACCOUNT_SETTINGS, content, n)) abort();
      const std::string salt = update_check_account_salt();
      if (!printable_word(salt, true)) abort();
      std::string user, password;
      const bool made = update_check_derived_account(123456, update_check_model_name(1), salt, &user, &password);
      // A salt of fewer than two characters makes no account.
      if (made && (salt.size() < 2 || user.size() >= 80 || password.empty())) abort();
      break;
    }
    default: {
      const std::string p = vl_bgp_vty_password_of(reinterpret_cast<const char *>(content), n);
      if (!printable_word(p, false)) abort();
      const std::string text(reinterpret_cast<const char *>(content), n);
      const std::string first = text.substr(0, text.find_first_of("\r\n"));
      if (!first.empty() && printable_word(first, false) && p != first) abort();
      if (!p.empty() && p != first) abort();
      break;
    }
  }
  return 0;
}
