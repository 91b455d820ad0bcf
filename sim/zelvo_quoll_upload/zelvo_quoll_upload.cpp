// zelvo_quoll_upload as the device has it: posts SIZE bytes to a quoll server over HTTP from the
// line's address, writes its progress into its record of the test's shared area and reports to
// test_ctrl by message.
//
//   zelvo_quoll_upload URL FILE SIZE TEST LOCALADDR (-4|-6) K TIMEOUT
//
// URL "http://ADDR:PORT/Upload/?pwd=", completed with the value of QUOLL_UPLOAD_PWD in the
// environment (the password percent-encoded; it never stands in the command line); FILE the remote
// file name (sent as the request's "X-Quoll-File" header); SIZE the bytes to send; TEST the test
// index (header byte 7 of the events, the area "/QUOLL_UPLOAD_SHMEM_ID_<TEST>"); LOCALADDR the
// source address; K its record and upload instance; TIMEOUT the connect timeout in seconds.
// The server answers with a status and, when it took the upload, a body "rate=<bit/s>".
//
// Record K (32 bytes, big-endian): u64 bytes the server has (the last byte counts with its
// answer), u64 ms of the first byte (CLOCK_MONOTONIC), u64 ms of the latest update, u32 the
// progress reports so far, u16 0; about four times a second.
// Events (MSG_CE_TEST_COMMON to test_ctrl): 12 sending begins (byte 17 = K); 15 result (byte 17
// kind, byte 18 = K, u64 rate at 52): kind 2 progress once a second while sending, kind 3 the
// server's rate report, kind 1 an answer without one (an error status or a body it cannot read);
// 14 the answer's HTTP status (u16 at 17; 0 without an answer). With a rate report 15 comes before
// 14, otherwise after it; the record's last update before both.
// Exit status: 0 with an answer of the server, 7 no connection, 28 timed out, 55 sending failed,
// 100 any other failure, 2 a usage error, 3 the area cannot be used.
// Each call is logged (words joined by "|", a password in the URL shown as "***") to
// $APPCORE_ROOT/var/log/zelvo_quoll_upload.log.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint16_t EV_STARTED = 12, EV_END = 14, EV_RESULT = 15;
constexpr uint8_t KIND_MALFORMED = 1, KIND_PROGRESS = 2, KIND_RATE = 3;
constexpr std::size_t RECORD_SIZE = 32, AREA_SIZE = 320;
constexpr uint16_t RESULT_LENGTH = 43;  // body bytes 17..59
constexpr int64_t RECORD_MS = 250, PROGRESS_MS = 1000;

uint8_t g_test = 0, g_k = 0;
uint8_t *g_area = nullptr;
uint64_t g_size = 0, g_sent = 0, g_first = 0;
uint32_t g_reports = 0;
int64_t g_last_record = 0, g_last_progress = 0;
std::string g_answer;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void result(uint8_t kind, uint64_t rate = 0) {
  uint8_t d[RESULT_LENGTH] = {};
  d[0] = kind;
  d[1] = g_k;
  put_be64(d + (52 - 17), rate);
  report(EV_RESULT, d, sizeof d);
}

void put_record(uint64_t bytes) {
  uint8_t r[RECORD_SIZE] = {};
  put_be64(r, bytes);
  put_be64(r + 8, g_first);
  put_be64(r + 16, static_cast<uint64_t>(now_ms()));
  put_be32(r + 24, g_reports);
  memcpy(g_area + g_k * RECORD_SIZE, r, sizeof r);
}

size_t read_body(char *buffer, size_t size, size_t n, void *) {
  const uint64_t left = g_size - g_sent;
  size_t len = size * n < left ? size * n : static_cast<size_t>(left);
  for (size_t i = 0; i < len; ++i) buffer[i] = static_cast<char>('a' + (g_sent + i) % 26);
  if (len > 0 && g_first == 0) g_first = static_cast<uint64_t>(now_ms());
  g_sent += len;
  const int64_t now = now_ms();
  if (now - g_last_record >= RECORD_MS) {
    // The last byte counts when the server has answered.
    put_record(g_sent < g_size ? g_sent : g_size - 1);
    g_last_record = now;
  }
  if (now - g_last_progress >= PROGRESS_MS) {
    g_reports += 1;
    result(KIND_PROGRESS);
    g_last_progress = now;
  }
  return len;
}

size_t take_answer(char *data, size_t size, size_t n, void *) {
  if (g_answer.size() < 256) g_answer.append(data, size * n < 256 ? size * n : 256);
  return size * n;
}

void log_call(int argc, char **argv) {
  const char *root = getenv("APPCORE_ROOT");
  if (root == nullptr || *root == '\0') return;
  FILE *f = fopen((std::string(root) + "/var/log/zelvo_quoll_upload.log").c_str(), "a");
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) {
    // The upload password stands in the URL's query: the log keeps everything but its value.
    std::string word = argv[i];
    const std::size_t at = word.find("pwd=");
    if (at != std::string::npos) {
      const std::size_t end = word.find('&', at);
      word.replace(at + 4, (end == std::string::npos ? word.size() : end) - (at + 4), "***");
    }
    fprintf(f, "%s%s", i ? "|" : "", word.c_str());
  }
  fputc('\n', f);
  fclose(f);
}

int exit_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT: return 7;
    case CURLE_OPERATION_TIMEDOUT: return 28;
    case CURLE_SEND_ERROR: return 55;
    default: return 100;
  }
}

}  // namespace

int main(int argc, char **argv) {
  log_call(argc, argv);
  if (argc != 9 || (strcmp(argv[6], "-4") != 0 && strcmp(argv[6], "-6") != 0)) {
    fputs("usage: zelvo_quoll_upload URL FILE SIZE TEST LOCALADDR -4|-6 K TIMEOUT\n", stderr);
    return 2;
  }
  const char *pwd = getenv("QUOLL_UPLOAD_PWD");
  const std::string url = std::string(argv[1]) + (pwd != nullptr ? pwd : ""), file = argv[2], local = argv[5];
  g_size = strtoull(argv[3], nullptr, 10);
  g_test = static_cast<uint8_t>(atoi(argv[4]));
  g_k = static_cast<uint8_t>(atoi(argv[7]));
  const long timeout = atol(argv[8]);
  if (g_k >= AREA_SIZE / RECORD_SIZE) return 2;
  char shm[48];
  snprintf(shm, sizeof shm, "/QUOLL_UPLOAD_SHMEM_ID_%u", g_test);
  const int fd = shm_open(shm, O_RDWR | O_CLOEXEC, 0);
  void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) close(fd);
  if (p == MAP_FAILED) {
    fprintf(stderr, "zelvo_quoll_upload: the test's area %s cannot be used\n", shm);
    return 3;
  }
  g_area = static_cast<uint8_t *>(p);
  if (!sandbox_port_ready("zelvo_quoll_upload")) return 3;
  init_messages();

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *c = curl_easy_init();
  curl_slist *headers = curl_slist_append(nullptr, ("X-Quoll-File: " + file).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(g_size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_answer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + local).c_str());
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, strcmp(argv[6], "-6") == 0 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");

  report(EV_STARTED, &g_k, 1);
  g_last_progress = now_ms();
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  curl_global_cleanup();

  // The record, the result and the status go out together: a stop signal waits until they are sent.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  if (rc == CURLE_OK) put_record(g_sent);
  uint8_t code[2];
  put_be16(code, static_cast<uint16_t>(status));
  unsigned long long rate = 0;
  const bool rated = rc == CURLE_OK && status >= 200 && status < 300 && sscanf(g_answer.c_str(), "rate=%llu", &rate) == 1;
  if (rated) {
    result(KIND_RATE, rate);
    report(EV_END, code, sizeof code);
  } else {
    report(EV_END, code, sizeof code);
    if (rc == CURLE_OK) result(KIND_MALFORMED);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return rc == CURLE_OK ? 0 : exit_of(rc);
}
