// The passive VoIP analysis's status pages.
#include "test/media/source/test_voip_analyse_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "test/media/source/test_voip_analyse.h"

namespace {

// Passed through root_path by write_page, so the file lands under the root that root_path applies;
// the home page's meta refresh reloads this same file name.
constexpr const char *HOME_PAGE = "/home/www/voipAnalyse.html";
// A printf format taking the call index; create_web_side expands it into a 48-byte buffer, which
// holds any uint8_t index, since "255" is at most three digits.
constexpr const char *CALL_PAGE = "/home/www/call%i.html";

void add(std::string &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends at most 127 characters: vsnprintf reports the full length n, so when n is 200 only
// sizeof buf - 1 = 127 bytes are appended and the rest is dropped. An error or empty result (n <=
// 0) appends nothing.
void add(std::string &s, const char *format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) s.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

// A port: "-" for none.
std::string port(uint16_t p) { return p == 0 ? "-" : std::to_string(p); }
// A value with its "not available" mark.
std::string value(uint32_t v, uint32_t none) { return v == none ? "-" : std::to_string(v); }
// MOS values are kept in tenths: 37 prints as "3.7". The none mark prints as "-".
std::string mos(uint8_t m) {
  if (m == VOIP_ANALYSE_MOS_NONE) return "-";
  char buf[16];
  snprintf(buf, sizeof buf, "%.1f", m / 10.0);
  return buf;
}

// The label arrives with its own th tags and newline. The tx and rx texts are inserted as they
// are, so callers escape any string from the monitor before passing it.
void row(std::string &s, const char *label, const std::string &tx, const std::string &rx) {
  s += "<tr>\n";
  s += label;
  s += "<th>" + tx + "</th>\n";
  s += "<th>" + rx + "</th>\n";
  s += "</tr>\n";
}

// The page written beside its place under another name and renamed into place: the web server
// serves either the old page or the new one, and a link planted at the temporary name is not
// followed.
void write_page(const char *device_path, const std::string &text) {
  // The temporary file sits beside the target, so the rename below stays within one directory.
  const std::string path = root_path(device_path);
  const std::string tmp = path + ".tmp";
  // A leftover temporary from an earlier failed write would make the O_EXCL open fail, so it is
  // removed first.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    voip_analyse_log(__LINE__, __func__, "cannot write %s: %s", device_path, strerror(errno));
    return;
  }
  // Sets mode 0644 explicitly, because the mode given to open is reduced by the process umask.
  bool ok = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  // Loops over partial writes and retries on EINTR. A write returning 0 counts as failure, so the
  // loop cannot spin forever.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // A failing close can report a lost write, so it also keeps the old page in place.
  if (close(fd) != 0) ok = false;
  // The rename happens only after every byte is written and closed. On any failure the temporary
  // is removed and the old page stays served.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    voip_analyse_log(__LINE__, __func__, "cannot write %s: %s", device_path, strerror(errno));
    unlink(tmp.c_str());
  }
}

}  // namespace

// Needs a non-null, NUL-terminated text. Every other character, including non-ASCII UTF-8 bytes,
// is copied unchanged.
std::string voip_analyse_html_escape(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

// The page reloads itself every second through the meta refresh, and the file name it refers to
// carries the 0-based index. The heading shows index + 1.
std::string voip_analyse_call_page(uint8_t index) {
  const VOIP_ANALYSE_CALL_TYPE &c = voip_analyse_call(index);
  const VOIP_ANALYSE_SIDE_TYPE &s0 = c.a2tSide[0], &s1 = c.a2tSide[1];
  std::string s = "<!doctype html>\n<html  lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
  add(s, "<meta http-equiv=\"refresh\" content=\"1; URL=call%i.html\">\n", index);
  s += "<title>Passive VoIP-Analyse</title>\n</head>\n<body>\n<h1>Passive VoIP-Analyse!</h1>\n";
  add(s, "\n\nGespräch: %d\n\n", index + 1);
  s += "\nStatus: ";
  // A status outside the table's range shows entry 0 rather than reading past pcCallStatusType.
  s += pcCallStatusType[c.bStatus < VOIP_ANALYSE_NOF_STATUS ? c.bStatus : 0];
  s += "\n\n";
  const unsigned d = voip_analyse_duration(c);
  // Splits the duration into two digits per field: 3725 s gives h=1, m=2, sec=5 and prints
  // "01:02:05". An hour count of 100 or more prints all its digits, as h/10 is printed with %d.
  const unsigned h = d / 3600, m = d % 3600 / 60, sec = d % 60;
  add(s, "\nAktuelle Gesprächszeit: %d%d:%d%d:%d%d\n\n", h / 10, h % 10, m / 10, m % 10, sec / 10, sec % 10);
  s += "<table>\n<thead>\n<tr>\n<th>Eigenschaft</th>\n<th>Tx</th>\n<th>Rx</th>\n</tr>\n</thead>\n<tbody>\n";
  row(s, "<th>Rufnummer</th>\n", voip_analyse_html_escape(c.acNumberTx), voip_analyse_html_escape(c.acNumberRx));
  row(s, "<th>Benutzername</th>\n", voip_analyse_html_escape(c.acUserTx), voip_analyse_html_escape(c.acUserRx));
  row(s, "<th>IP-Adresse</th>\n", voip_analyse_html_escape(c.acIpTx), voip_analyse_html_escape(c.acIpRx));
  row(s, "<th>RTP-Port</th>\n", port(c.wRtpPortTx), port(c.wRtpPortRx));
  row(s, "<th>RTCP-Port</th>\n", port(c.wRtcpPortTx), port(c.wRtcpPortRx));
  // Side 0 fills the Tx column, side 1 the Rx column.
  row(s, "<th>Empfangene RTP-Pakete</th>\n", std::to_string(s0.dwRtpReceived), std::to_string(s1.dwRtpReceived));
  row(s, "<th>Verlorene RTP-Pakete</th>\n", std::to_string(s0.dwRtpLost), std::to_string(s1.dwRtpLost));
  row(s, "<th>RTP-Jitter (ms)</th>\n", value(s0.wRtpJitter, VOIP_ANALYSE_JITTER_NONE),
      value(s1.wRtpJitter, VOIP_ANALYSE_JITTER_NONE));
  row(s, "<th>MOS-Ideal</th>\n", mos(s0.bMosIdeal), mos(s1.bMosIdeal));
  row(s, "<th>MOS-Monitor</th>\n", mos(s0.bMosMonitor), mos(s1.bMosMonitor));
  row(s, "<th>MOS-Endgerät</th>\n", mos(s0.bMosTerminal), mos(s1.bMosTerminal));
  // The RTCP reports seen on one side describe what the other side receives.
  row(s, "<th>RTCP-Jitter (ms)</th>\n", value(s1.wRtcpJitter, VOIP_ANALYSE_U16_NONE),
      value(s0.wRtcpJitter, VOIP_ANALYSE_U16_NONE));
  row(s, "<th>Network-Delay (ms)</th>\n", value(s0.wDelay, VOIP_ANALYSE_U16_NONE), value(s1.wDelay, VOIP_ANALYSE_U16_NONE));
  s += "</tbody>\n</table> \n</body>\n</html>\n";
  return s;
}

// Lists only calls whose boInUse is set. Each link targets call<i>.html with the 0-based index,
// while the text shows i + 1.
std::string voip_analyse_home_page() {
  std::string s =
      "<!doctype html>\n<html  lang=\"de\">\n<head>\n<meta http-equiv=\"refresh\" content=\"1; URL=voipAnalyse.html\">\n"
      "<meta charset=\"utf-8\">\n<title>Passive VoIP-Analyse</title>\n</head>\n<body>\n<h1>Passive VoIP-Analyse!</h1>\n"
      "<nav>\n<ul>\n";
  for (uint8_t i = 0; i < VOIP_ANALYSE_NOF_CALLS; ++i) {
    const VOIP_ANALYSE_CALL_TYPE &c = voip_analyse_call(i);
    if (!c.boInUse) continue;
    add(s, "<li><a href=\"call%d.html\">Call %d -> ", i, i + 1);
    s += pcCallStatusType[c.bStatus < VOIP_ANALYSE_NOF_STATUS ? c.bStatus : 0];
    s += "</a></li>\n";
  }
  s += "</ul>\n</nav>\n</body>\n</html>\n";
  return s;
}

// Rebuilds and writes the overview page on its own.
void create_home_side() { write_page(HOME_PAGE, voip_analyse_home_page()); }

// The call's page is written first, then the overview, so the overview's list and status reflect
// the same moment.
void create_web_side(uint8_t index) {
  char path[48];
  snprintf(path, sizeof path, CALL_PAGE, index);
  write_page(path, voip_analyse_call_page(index));
  create_home_side();
}
