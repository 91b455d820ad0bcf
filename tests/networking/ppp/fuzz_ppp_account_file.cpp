// Fuzz target: the device's PPP settings files as ppp_ctrl reads them before a dial, the
// provisioning account and the device settings. The input is a file's content (mode 0600, root's).
// After every read: both texts of the account end inside their fields, hold only printable
// characters and are both set or both empty; an account that is read goes into the pppd options
// only when it can be quoted there; the MTU setting read from the same text is a byte.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "networking/ppp/source/ppp_files.h"

namespace {

bool g_ready = false;

void check_text(const char *t, size_t size) {
  const size_t n = strnlen(t, size);
  if (n == size) abort();
  for (size_t k = 0; k < n; ++k) {
    if (static_cast<unsigned char>(t[k]) < 0x20 || static_cast<unsigned char>(t[k]) > 0x7e) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) {
    const std::string root = fuzz_sandbox("ppp_account_file");
    mkdir((root + "/etc").c_str(), 0755);
    mkdir((root + "/etc/ppp").c_str(), 0755);
    g_ready = true;
  }
  if (fuzz_write_file(PPP_DEVICE_SETTINGS_FILE, data, size) && ppp_mtu_setting_read() > 255) abort();
  if (!fuzz_write_file(PPP_PROVISIONING_ACCOUNT_FILE, data, size)) return 0;
  PPP_ACCOUNT_TYPE a{};
  const bool ok = ppp_provisioning_account_read(PPP_PROVISIONING_ACCOUNT_FILE, &a);
  check_text(a.acUser, sizeof a.acUser);
  check_text(a.acPassword, sizeof a.acPassword);
  if (ok != (a.acUser[0] != '\0' && a.acPassword[0] != '\0')) abort();
  if (!ok && (a.acUser[0] != '\0' || a.acPassword[0] != '\0')) abort();
  if (ok) {
    PPP_OPTIONS_INPUT_TYPE in{};
    in.pcChatPath = "";
    in.pcLowerIfName = "";
    in.pcLogPath = "/home/vl_id__03/xmd35log.txt";
    in.pcUser = a.acUser;
    in.pcPassword = a.acPassword;
    std::string text;
    if (ppp_options_text(in, &text) != (ppp_option_word_ok(a.acUser) && ppp_option_word_ok(a.acPassword))) abort();
  }
  return 0;
}
