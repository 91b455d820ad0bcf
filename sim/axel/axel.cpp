// axel as the device has it: fetches one file over HTTP or FTP with several connections, each
// taking its own byte range, and reports to test_ctrl by message instead of printing.
//
//   axel URL -y INDEX -nN (-I IPV4 | -i IPV6) -bSIZE -FHOST
//
// -y the test index (header byte 7 of its events), -nN the number of connections (1 when the
// server's size is unknown or an HTTP server takes no ranges), -I/-i the source address of every
// connection, -b the read buffer (noted only), -F the server's host as configured: the Host of the
// HTTP requests. The account of the server, if any, comes from the file named by AXEL_LOGIN_FILE
// (lines "user NAME" and "pass PASSWORD"): it never appears on the command line or in the URL.
//
// Events (MSG_CE_TEST_COMMON to test_ctrl, u16 event at 15):
//   16  the transfer begins (the size is known, the connections are opened)
//   17  progress, about four times a second and once more at the end: u64 bytes so far at 17, u64
//       size at 25, u8 percentage at 33 (100 only once, when every range is complete), u32 ms
//       since the start at 38; the program's own values: u32 the estimated remaining ms at 46, u8
//       the connections still transferring at 50, u32 the rate of the last interval in kbit/s at
//       51, u16 the connections asked for at 55
//   18  the transfer has ended: u16 status at 17 (0 complete, else the exit status less 40)
// Exit status: 0 when the file is complete and when SIGTERM ended the transfer; the program's own
// errors: 41 a bad command line, 42 no connection to the server, 43 the server refused the file or
// the account, 44 the transfer broke off, 45 the application's queue cannot be used.
// Each call is logged, its words joined by blanks, to $APPCORE_ROOT/var/log/axel.log.
#include <curl/curl.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint16_t EV_STARTED = 16, EV_RESULT = 17, EV_END = 18;
constexpr int OWN = 40, ERR_USAGE = 1, ERR_CONNECT = 2, ERR_REFUSED = 3, ERR_BROKEN = 4, ERR_QUEUE = 5;
constexpr long REPORT_MS = 250;
constexpr unsigned MAX_CONNECTIONS = 16;

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

struct Options {
  std::string url, source, host, user, password;
  uint8_t test = 0;
  unsigned connections = 1;
  bool v6 = false;
};

struct Range {
  CURL *easy = nullptr;
  curl_off_t from = 0, to = -1;  // to < 0: to the end
  curl_off_t got = 0;
  bool done = false;
  bool overrun = false;
};

uint8_t g_test = 0;

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void report_end(int error) {
  uint8_t d[2];
  put_be16(d, static_cast<uint16_t>(error));
  report(EV_END, d, sizeof d);
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void log_call(int argc, char **argv) {
  const char *root = getenv("APPCORE_ROOT");
  if (root == nullptr || *root == '\0') return;
  FILE *f = fopen((std::string(root) + "/var/log/axel.log").c_str(), "a");
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

bool read_login(Options *o) {
  const char *path = getenv("AXEL_LOGIN_FILE");
  if (path == nullptr || *path == '\0') return true;
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "axel: cannot read the login file %s\n", path);
    return false;
  }
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "user ", 5) == 0) o->user = line + 5;
    if (strncmp(line, "pass ", 5) == 0) o->password = line + 5;
  }
  fclose(f);
  return true;
}

bool parse(int argc, char **argv, Options *o) {
  bool index = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "-y") == 0 && i + 1 < argc) {
      char *end = nullptr;
      const unsigned long n = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || n > 255) return false;
      o->test = static_cast<uint8_t>(n);
      index = true;
    } else if (strncmp(a, "-n", 2) == 0) {
      const char *v = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : "");
      const long n = strtol(v, nullptr, 10);
      o->connections = n < 1 ? 1 : n > static_cast<long>(MAX_CONNECTIONS) ? MAX_CONNECTIONS : static_cast<unsigned>(n);
    } else if ((strcmp(a, "-I") == 0 || strcmp(a, "-i") == 0) && i + 1 < argc) {
      o->v6 = a[1] == 'i';
      o->source = argv[++i];
    } else if (strncmp(a, "-b", 2) == 0) {
      if (a[2] == '\0') ++i;
    } else if (strncmp(a, "-F", 2) == 0) {
      o->host = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : "");
    } else if (a[0] != '-' && o->url.empty()) {
      o->url = a;
    } else {
      return false;
    }
  }
  return index && !o->url.empty();
}

bool is_http(const Options &o) { return o.url.compare(0, 7, "http://") == 0 || o.url.compare(0, 8, "https://") == 0; }

curl_slist *g_headers = nullptr;

void common(CURL *e, const Options &o) {
  curl_easy_setopt(e, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  if (!o.source.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, ("host!" + o.source).c_str());
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, o.v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  if (!o.user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, o.password.c_str());
  }
  if (is_http(o) && g_headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, g_headers);
}

// An HTTP server that answers with "Accept-Ranges: bytes" takes ranges (user: the flag, or NULL
// where the headers only go).
size_t header_line(char *data, size_t size, size_t n, void *user) {
  const size_t len = size * n;
  if (user != nullptr && len >= 20 && strncasecmp(data, "accept-ranges:", 14) == 0 && strstr(std::string(data, len).c_str(), "bytes")) {
    *static_cast<bool *>(user) = true;
  }
  return len;
}

// The error class of a failed request.
int error_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_INTERFACE_FAILED:
      return ERR_CONNECT;
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_COULDNT_RETR_FILE:
      return ERR_REFUSED;
    default:
      return ERR_BROKEN;
  }
}

// The size of the file and whether it can be fetched in ranges; 0 on success, else the error.
int probe(const Options &o, curl_off_t *size, bool *ranges) {
  CURL *e = curl_easy_init();
  if (e == nullptr) return ERR_BROKEN;
  common(e, o);
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  bool accept = !is_http(o);  // FTP restarts anywhere
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, is_http(o) ? &accept : nullptr);
  const CURLcode c = curl_easy_perform(e);
  curl_off_t length = -1;
  if (c == CURLE_OK) curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(e);
  if (c != CURLE_OK) {
    fprintf(stderr, "axel: %s: %s\n", o.url.c_str(), curl_easy_strerror(c));
    return error_of(c);
  }
  *size = length;
  *ranges = accept && length > 0;
  return 0;
}

size_t take(char *, size_t size, size_t n, void *user) {
  Range &r = *static_cast<Range *>(user);
  const curl_off_t len = static_cast<curl_off_t>(size * n);
  r.got += len;
  if (r.to >= 0 && r.got > r.to - r.from + 1) {
    r.overrun = true;  // the server sent more than the range: it did not take it
    return 0;
  }
  return size * n;
}

void progress(const std::vector<Range> &ranges, curl_off_t size, uint8_t percent, int64_t ms, uint32_t rate_kbit,
              unsigned active, unsigned asked) {
  curl_off_t got = 0;
  for (const Range &r : ranges) got += r.got;
  uint8_t d[40] = {};
  put_be64(d, static_cast<uint64_t>(got));
  put_be64(d + 8, static_cast<uint64_t>(size < 0 ? 0 : size));
  d[16] = percent;
  put_be32(d + 21, static_cast<uint32_t>(ms));
  uint32_t remaining = 0;
  if (got > 0 && size > got) remaining = static_cast<uint32_t>(static_cast<double>(ms) * (size - got) / got);
  put_be32(d + 29, remaining);
  d[33] = static_cast<uint8_t>(active);
  put_be32(d + 34, rate_kbit);
  put_be16(d + 38, static_cast<uint16_t>(asked));
  report(EV_RESULT, d, sizeof d);
}

int fail(int error) {
  report_end(error);
  return OWN + error;
}

int run(const Options &o) {
  const int64_t start = now_ms();
  curl_off_t size = -1;
  bool ranged = false;
  if (const int e = probe(o, &size, &ranged); e != 0) return fail(e);
  if (g_stop) return 0;
  const unsigned n = ranged ? std::min<unsigned>(o.connections, static_cast<unsigned>(std::max<curl_off_t>(size, 1)))
                            : 1;
  std::vector<Range> ranges(n);
  CURLM *multi = curl_multi_init();
  char range_text[64];
  for (unsigned i = 0; i < n; ++i) {
    Range &r = ranges[i];
    r.easy = curl_easy_init();
    common(r.easy, o);
    curl_easy_setopt(r.easy, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(r.easy, CURLOPT_BUFFERSIZE, 32768L);
    if (n > 1) {
      r.from = size * i / n;
      r.to = size * (i + 1) / n - 1;
      snprintf(range_text, sizeof range_text, "%lld-%lld", static_cast<long long>(r.from),
               static_cast<long long>(r.to));
      curl_easy_setopt(r.easy, CURLOPT_RANGE, range_text);
    }
    curl_easy_setopt(r.easy, CURLOPT_PRIVATE, &r);
    curl_multi_add_handle(multi, r.easy);
  }
  report(EV_STARTED, nullptr, 0);
  int error = 0;
  int running = static_cast<int>(n);
  int64_t last = start;
  curl_off_t last_bytes = 0;
  while (running > 0 && error == 0 && !g_stop) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Range *r = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&r));
      if (m->data.result != CURLE_OK || r->overrun) {
        fprintf(stderr, "axel: %s: %s\n", o.url.c_str(),
                r->overrun ? "the server sent more than the range" : curl_easy_strerror(m->data.result));
        error = r->overrun ? ERR_BROKEN : error_of(m->data.result);
      } else {
        r->done = true;
      }
    }
    const int64_t now = now_ms();
    if (running > 0 && now - last >= REPORT_MS) {
      curl_off_t got = 0;
      for (const Range &r : ranges) got += r.got;
      uint8_t percent = size > 0 ? static_cast<uint8_t>(got * 100 / size) : 0;
      if (percent > 99) percent = 99;
      const uint32_t rate = static_cast<uint32_t>((got - last_bytes) * 8 / std::max<int64_t>(now - last, 1));
      progress(ranges, size, percent, now - start, rate, static_cast<unsigned>(running), o.connections);
      last = now;
      last_bytes = got;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  for (Range &r : ranges) {
    curl_multi_remove_handle(multi, r.easy);
    curl_easy_cleanup(r.easy);
  }
  curl_multi_cleanup(multi);
  if (g_stop) return 0;
  if (error != 0) return fail(error);
  curl_off_t got = 0;
  for (const Range &r : ranges) got += r.got;
  if (size > 0 && got != size) {
    fprintf(stderr, "axel: %lld of %lld bytes\n", static_cast<long long>(got), static_cast<long long>(size));
    return fail(ERR_BROKEN);
  }
  const int64_t now = now_ms();
  const uint32_t rate = static_cast<uint32_t>((got - last_bytes) * 8 / std::max<int64_t>(now - last, 1));
  progress(ranges, size < 0 ? got : size, 100, now - start, rate, 0, o.connections);
  report_end(0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs("usage: axel URL -y INDEX -nN (-I IPV4 | -i IPV6) -bSIZE -FHOST\n", stderr);
    return OWN + ERR_USAGE;
  }
  g_test = o.test;
  log_call(argc, argv);
  if (!sandbox_port_ready("axel")) return OWN + ERR_QUEUE;
  init_messages();
  if (!read_login(&o)) return fail(ERR_REFUSED);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!o.host.empty() && is_http(o)) g_headers = curl_slist_append(nullptr, ("Host: " + o.host).c_str());
  const int status = run(o);
  curl_slist_free_all(g_headers);
  curl_global_cleanup();
  return status;
}
