// The files pppd runs with.
#include "networking/ppp/source/ppp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/file_func.h"
#include "common_lib/settings_file.h"

namespace {

void line(std::string *s, const char *text) {
  s->append(text);
  s->push_back('\n');
}

template <class... A>
void linef(std::string *s, const char *fmt, A... a) {
  // snprintf cuts output longer than 255 characters, so such a line is shortened.
  char buf[256];
  snprintf(buf, sizeof buf, fmt, a...);
  line(s, buf);
}

// Accepts 1 to 15 characters of letters, digits, '.', '_' and '-', so the name is one unquoted
// pppd word. strnlen bounds the scan at 20.
bool plain_if_name(const char *n) {
  const size_t len = strnlen(n, 20);
  if (len == 0 || len > 15) return false;
  for (size_t k = 0; k < len; ++k) {
    const char c = n[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Rejects control bytes, DEL, both quote marks and backslash, since the chat script puts the text
// inside single quotes. Bytes of 0x80 and above pass, and an empty string is accepted.
bool ppp_text_quotable(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\' || *p == '\'') return false;
  }
  return true;
}

// Only control bytes and DEL are refused; quotes and backslashes are allowed because
// ppp_option_word escapes them.
bool ppp_option_word_ok(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

// Wraps the text in double quotes and escapes '"' and '\': the input a"b\c becomes "a\"b\\c".
std::string ppp_option_word(const char *text) {
  std::string w = "\"";
  for (const char *p = text; *p != 0; ++p) {
    if (*p == '"' || *p == '\\') w.push_back('\\');
    w.push_back(*p);
  }
  w.push_back('"');
  return w;
}

// All checks come before anything is built, so a false return leaves *out untouched. An empty name
// or "if_no_name" counts as no lower interface, and then no interface line is written.
bool ppp_options_text(const PPP_OPTIONS_INPUT_TYPE &in, std::string *out) {
  if (!ppp_option_word_ok(in.pcUser) || !ppp_option_word_ok(in.pcPassword)) return false;
  const bool lower_named = in.pcLowerIfName[0] != '\0' && strcmp(in.pcLowerIfName, "if_no_name") != 0;
  if (lower_named && !plain_if_name(in.pcLowerIfName)) return false;
  std::string s;
  line(&s, "init       /bin/true");
  if (in.boUsbModem) {
    linef(&s, "connect \"/usr/sbin/chat -v -f %s\"", in.pcChatPath);
    line(&s, "novj");
    line(&s, "noccp");
    line(&s, "/dev/ttyUSB1");
    line(&s, "115200");
  } else {
    line(&s, "connect    /bin/true");
  }
  for (const char *l : {"welcome    /bin/true", "disconnect /bin/true", "ipcp-accept-remote", "ipcp-accept-local",
                        "usepeerdns", "noipdefault", "nodefaultroute"}) {
    line(&s, l);
  }
  linef(&s, "procid %d", in.bOwnId);
  linef(&s, "vlid %d", in.bVlId);
  // pppd hands this word to its ip-up, ip-down, ipv6-up and ipv6-down scripts as their sixth
  // argument: the process that runs the line and the line, which the scripts report to.
  linef(&s, "ipparam %d-%d", in.bOwnId, in.bVlId);
  if (!in.boBridgeMode) line(&s, "zelvo-shdsl-atm");
  if (in.boPppCtrl) {
    if (in.boPppoa) {
      line(&s, "plugin /usr/lib/pppd/pppoatm.so");
      // The VPI.VCI pair as one word: bVpi 8 and wVci 35 give "8.35".
      linef(&s, "%d.%d", in.bVpi, in.wVci);
      line(&s, in.boVcEncaps ? "vc-encaps" : "llc-encaps");
    } else {
      line(&s, "plugin /usr/lib/pppd/rp-pppoe.so");
      linef(&s, "rp_pppoe_procid %d", in.bOwnId);
      linef(&s, "rp_pppoe_vlid %d", in.bVlId);
      linef(&s, "rp_pppoe_timeout %d", in.wPppoeTimeout);
      if (!in.boBridgeMode) linef(&s, "rp_pppoe_zelvo-shdsl-atm %d", 1);
    }
    if (lower_named) line(&s, in.pcLowerIfName);
  } else {
    line(&s, "nodeflate");
    line(&s, "nobsdcomp");
  }
  // User and password are always written as quoted words, so spaces and quotes in them stay inside
  // the one option.
  s.append("user ").append(ppp_option_word(in.pcUser)).push_back('\n');
  s.append("password ").append(ppp_option_word(in.pcPassword)).push_back('\n');
  line(&s, "nopersist");
  line(&s, "hide-password");
  line(&s, "noauth");
  linef(&s, "mru %d", in.wMtu);
  linef(&s, "mtu %d", in.wMtu);
  for (const char *l : {"lcp-echo-interval 5", "lcp-echo-failure 3", "lcp-max-configure 6", "lcp-restart 3", "debug",
                        "nodetach"}) {
    line(&s, l);
  }
  linef(&s, "logfile %s", in.pcLogPath);
  line(&s, "pap-max-authreq 3");
  line(&s, "pap-restart 5");
  line(&s, "ipv6cp-accept-local");
  linef(&s, "unit %d", in.bVlId);
  // IPv4 is switched off when it is disabled or when bIpMode is 3.
  if (!in.boIpv4 || in.bIpMode == 3) line(&s, "noip");
  line(&s, in.boIpv6 ? "+ipv6" : "noipv6");
  *out = std::move(s);
  return true;
}

bool ppp_chat_text(const char *apn, const char *number, std::string *out) {
  if (!ppp_text_quotable(apn) || !ppp_text_quotable(number)) return false;
  std::string s;
  for (const char *l : {"# Please do not delete any of the comments.  Pppconfig needs them.", "# ", "# ispauth PAP",
                        "# abortstring", "ABORT BUSY ABORT 'NO CARRIER' ABORT VOICE ABORT 'NO DIALTONE' ",
                        "ABORT 'NO DIAL TONE' ABORT 'NO ANSWER' ABORT DELAYED", "# modeminit", "'' ATZ",
                        "TIMEOUT 120"}) {
    line(&s, l);
  }
  // An empty APN leaves out the context line; an empty number still yields 'ATDT'.
  if (apn[0] != '\0') s.append("'OK' 'AT+CGDCONT=1,\"IP\",\"").append(apn).append("\"'\n");
  line(&s, "# ispnumber");
  s.append("'OK' 'ATDT").append(number).append("'\n");
  line(&s, "# ispconnect");
  line(&s, "CONNECT \\d\\c");
  *out = std::move(s);
  return true;
}

bool ppp_write_private_file(const char *path, const std::string &text) {
  // The old entry is removed first so that O_EXCL can create the file anew. O_NOFOLLOW refuses a
  // symbolic link put in its place.
  if (unlink(path) != 0 && errno != ENOENT) return false;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod sets 0600 whatever the umask is.
  const bool ok = fchmod(fd, 0600) == 0 && file_func_write_all(fd, text.data(), text.size());
  // Saved because close may overwrite errno. On a failed chmod or write the partial file is
  // unlinked and the errno of the failure is restored.
  const int saved = errno;
  // A failing close after a good write reports false but leaves the written file.
  if (close(fd) != 0 && ok) return false;
  if (!ok) {
    unlink(path);
    errno = saved;
  }
  return ok;
}

bool ppp_move_log(const char *log, const char *log_last) {
  struct stat st {};
  // lstat does not follow a link; any entry that is not a regular file is removed and no rotation
  // happens.
  if (lstat(log, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    unlink(log);
    return false;
  }
  return rename(log, log_last) == 0;
}

namespace {

void take_account_line(const char *key, const char *value, void *user) {
  auto *a = static_cast<PPP_ACCOUNT_TYPE *>(user);
  // Only the keys user and password are kept, cut to PPP_ACCOUNT_TEXT_SIZE - 1 characters; a
  // repeated key overwrites the earlier value.
  char *to = strcmp(key, "user") == 0 ? a->acUser : strcmp(key, "password") == 0 ? a->acPassword : nullptr;
  if (to != nullptr) snprintf(to, PPP_ACCOUNT_TEXT_SIZE, "%s", value);
}

}  // namespace

bool ppp_provisioning_account_read(const char *device_path, PPP_ACCOUNT_TYPE *out) {
  *out = PPP_ACCOUNT_TYPE{};
  const std::string path = root_path(device_path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // The file must be a regular file owned by root with no group or other permission bits; a
  // symbolic link fails S_ISREG.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    error_report(7, 0, "PPP %s is not a root-only regular file (mode %03o, owner %u), provisioning account not used",
                 device_path, static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(st.st_uid));
    return false;
  }
  if (settings_file_read(device_path, take_account_line, out, true) != 0 || out->acUser[0] == '\0' ||
      out->acPassword[0] == '\0') {
    error_report(7, 0, "PPP %s holds no user name and password, provisioning account not used", device_path);
    *out = PPP_ACCOUNT_TYPE{};
    return false;
  }
  return true;
}

namespace {

void take_mtu_setting(const char *key, const char *value, void *user) {
  if (strcmp(key, "mtu_setting") != 0) return;
  char *end = nullptr;
  const unsigned long v = strtoul(value, &end, 10);
  // The whole value must be a decimal from 0 to 255. A rejected value leaves the number found so
  // far.
  if (end == value || *end != '\0' || v > 255) {
    error_report(7, 0, "PPP %s: mtu_setting <%.20s> is no number, not used", PPP_DEVICE_SETTINGS_FILE, value);
    return;
  }
  *static_cast<unsigned *>(user) = static_cast<unsigned>(v);
}

}  // namespace

unsigned ppp_mtu_setting_read() {
  // Stays 0 when the file or the key is missing or no value is valid; the last valid mtu_setting
  // wins.
  unsigned v = 0;
  settings_file_read(PPP_DEVICE_SETTINGS_FILE, take_mtu_setting, &v, false);
  return v;
}
