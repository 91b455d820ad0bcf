/*
 * Classifies one line of iperf or iperf3 text output and pulls out its fields. Error and interrupt
 * lines are found by marker strings, and every other kind must begin with a bracketed stream id.
 * After the brackets, the rest is split into blank-separated words. These words are tried first as
 * a server-report header, then as a connected line, then as an interval or summary row. Numbers
 * are converted strictly, size units scale by 1024 and rate units by 1000, and only the output of
 * the returned kind is written.
 */
#include "iperf_output.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Splits on spaces and tabs only; runs of blanks give no empty words, so every word returned has
// at least one character.
std::vector<std::string> words_of(const char *s) {
  std::vector<std::string> w;
  while (*s != '\0') {
    while (*s == ' ' || *s == '\t') ++s;
    const char *b = s;
    while (*s != '\0' && *s != ' ' && *s != '\t') ++s;
    if (s > b) w.emplace_back(b, s);
  }
  return w;
}

// Succeeds only when strtod consumed the whole string, so "12abc" fails; *out may already be
// overwritten on failure.
bool number(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  *out = strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

bool whole(const std::string &s, uint32_t *out) {
  // At most ten digits and no sign keep strtoul from wrapping; the bound below then rejects
  // "4294967296" and above.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long v = strtoul(s.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Bytes of a size unit; 0 for none.
double size_unit(const std::string &u) {
  static const char *const names[] = {"Bytes", "KBytes", "MBytes", "GBytes", "TBytes"};
  // Each step multiplies by 1024: "Bytes" gives 1, "KBytes" 1024, "MBytes" 1048576; an unknown
  // unit falls through to 0, which parse_row treats as no row.
  double f = 1;
  for (const char *n : names) {
    if (u == n) return f;
    f *= 1024;
  }
  return 0;
}

double rate_unit(const std::string &u) {
  static const char *const names[] = {"bits/sec", "Kbits/sec", "Mbits/sec", "Gbits/sec", "Tbits/sec"};
  // Decimal scale for rates: "Kbits/sec" gives 1000 and "Mbits/sec" 1000000.
  double f = 1;
  for (const char *n : names) {
    if (u == n) return f;
    f *= 1000;
  }
  return 0;
}

// "[  5]" or "[SUM]" then optionally "[TX-C]": the id and role; the rest after them in *rest.
bool brackets(const char *line, std::string *id, std::string *role, const char **rest) {
  if (line[0] != '[') return false;
  const char *close = strchr(line, ']');
  if (close == nullptr) return false;
  std::string in(line + 1, close);
  // Trims blanks inside the brackets: "[  5]" gives id "5", and a bracket pair holding only blanks
  // fails.
  const auto b = in.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  *id = in.substr(b, in.find_last_not_of(' ') - b + 1);
  const char *p = close + 1;
  role->clear();
  // A second bracket counts only when it follows the first with no space between, as in
  // "[5][TX-C]"; otherwise role stays empty.
  if (*p == '[') {
    const char *c2 = strchr(p, ']');
    if (c2 == nullptr) return false;
    role->assign(p + 1, c2);
    p = c2 + 1;
  }
  *rest = p;
  return true;
}

bool parse_row(const std::vector<std::string> &w, IperfRow *row) {
  // START-END sec TRANSFER UNIT RATE UNIT ...
  if (w.size() < 6 || w[1] != "sec") return false;
  // The interval word splits at its first dash: "0.00-1.00" gives start 0 and end 1, while a
  // leading dash is refused.
  const auto dash = w[0].find('-');
  if (dash == std::string::npos || dash == 0) return false;
  double start = 0, end = 0, transfer = 0, rate = 0;
  if (!number(w[0].substr(0, dash), &start) || !number(w[0].substr(dash + 1), &end)) return false;
  // An end before the start or past 1e9 seconds makes the line no row at all.
  if (start < 0 || end < start || end > 1e9) return false;
  const double su = size_unit(w[3]), ru = rate_unit(w[5]);
  if (!number(w[2], &transfer) || su == 0 || !number(w[4], &rate) || ru == 0) return false;
  if (transfer < 0 || rate < 0) return false;
  row->start = start;
  row->end = end;
  row->transfer = transfer * su;
  row->rate = rate * ru;
  // Optional words start at index six: a whole number is a count, optionally followed by a size; a
  // number followed by "ms" starts jitter and loss; either way a final sender or receiver word
  // sets the side.
  size_t i = 6;
  if (i < w.size() && whole(w[i], &row->count)) {
    row->has_count = true;
    ++i;
    double size = 0;
    // The size needs both a number and a known size unit; otherwise only the count is kept and i
    // stays on the word after it.
    if (i + 1 < w.size() && number(w[i], &size) && size >= 0 && size_unit(w[i + 1]) != 0) {
      row->has_size = true;
      row->size = size * size_unit(w[i + 1]);
      i += 2;
    }
  } else if (i + 2 < w.size() && w[i + 1] == "ms") {
    double jitter = 0;
    const auto slash = w[i + 2].find('/');
    if (!number(w[i], &jitter) || jitter < 0 || slash == std::string::npos) return false;
    if (!whole(w[i + 2].substr(0, slash), &row->lost) || !whole(w[i + 2].substr(slash + 1), &row->total)) {
      return false;
    }
    row->has_loss = true;
    row->jitter_ms = jitter;
    i += 3;
    if (i < w.size() && w[i].front() == '(') ++i;
  }
  // Any other trailing word leaves side as kNone without failing the row.
  if (i < w.size()) {
    if (w[i] == "sender") row->side = IperfSide::kSender;
    else if (w[i] == "receiver") row->side = IperfSide::kReceiver;
  }
  return true;
}

bool parse_connected(const std::vector<std::string> &w, IperfConnected *c) {
  // local A port N connected to|with B port M
  if (w.size() < 8 || w[0] != "local" || w[2] != "port" || w[4] != "connected" ||
      (w[5] != "to" && w[5] != "with") || w[7] != "port") {
    return false;
  }
  // A missing remote port word becomes "", which whole rejects, so the line is not a connected
  // line.
  std::string remote = w.size() > 8 ? w[8] : "";
  return whole(w[3], &c->local_port) && whole(remote, &c->remote_port);
}

}  // namespace

IperfLine iperf_parse_line(const char *line, IperfConnected *conn, IperfRow *row, std::string *text) {
  if (line == nullptr) return IperfLine::kNone;
  // Markers are searched anywhere in the line and before any bracket check, so an error wins over
  // every other kind.
  static const char *const error_marks[] = {"iperf3: error - ", "connect failed: "};
  for (const char *mark : error_marks) {
    const char *at = strstr(line, mark);
    if (at != nullptr) {
      // iperf 2 names the protocol first ("tcp connect failed: ..."): the whole line is the message.
      text->assign(mark[0] == 'i' ? at + strlen(mark) : line);
      return IperfLine::kError;
    }
  }
  // 20 is the length of the interrupt prefix; the message is what follows it.
  if (strncmp(line, "iperf3: interrupt - ", 20) == 0) {
    text->assign(line + 20);
    return IperfLine::kInterrupt;
  }
  std::string id, role;
  const char *rest = nullptr;
  if (!brackets(line, &id, &role, &rest)) return IperfLine::kNone;
  const std::vector<std::string> w = words_of(rest);
  if (w.size() == 2 && w[0] == "Server" && w[1] == "Report:") return IperfLine::kServerReport;
  // Results go into locals and are copied out only on success, so a failed parse leaves *conn and
  // *row untouched.
  IperfConnected c;
  if (parse_connected(w, &c)) {
    c.id = id;
    *conn = c;
    return IperfLine::kConnected;
  }
  IperfRow r;
  if (!parse_row(w, &r)) return IperfLine::kNone;
  r.id = id;
  r.role = role;
  *row = r;
  return IperfLine::kRow;
}
