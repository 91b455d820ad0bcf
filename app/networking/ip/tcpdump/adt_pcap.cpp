#include "networking/ip/tcpdump/adt_pcap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/error_report.h"

#define PCAP_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "ADT_PCAP %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, (fn), ##__VA_ARGS__)
// The capture thread's lines: standard error and the system log only. A debug copy would go to
// trace_ctrl's queue, and the capture thread sends to no queue but its own process's, whose write
// end the main thread holds open from the start.
#define PCAP_THREAD_LOG(fn, fmt, ...)                                                                   \
  error_report(ERR_SYSLOG | ERR_STDERR, 0, LOG_RED "ADT_PCAP %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, \
               (fn), ##__VA_ARGS__)

namespace {

// Objects handed to adt_pcap_free whose thread had not ended; only the owner's thread touches them.
ADT_PCAP_TYPE *ptParked = nullptr;

void close_handles(ADT_PCAP_TYPE *p) {
  if (p->ptDumper != nullptr) {
    pcap_dump_close(p->ptDumper);
    p->ptDumper = nullptr;
  }
  if (p->ptPcap != nullptr) {
    pcap_close(p->ptPcap);
    p->ptPcap = nullptr;
  }
}

void destroy(ADT_PCAP_TYPE *p) {
  close_handles(p);
  free(p->pcDumpPath);
  delete p;
}

// Frees the parked objects whose thread has ended meanwhile.
void reap_parked() {
  for (ADT_PCAP_TYPE **pp = &ptParked; *pp != nullptr;) {
    ADT_PCAP_TYPE *p = *pp;
    if (pthread_tryjoin_np(p->PcapThread, nullptr) != 0) {
      pp = &p->ptNextParked;
      continue;
    }
    *pp = p->ptNextParked;
    PCAP_LOG("adt_pcap_free", "id<%u> capture thread ended late, object freed", p->dwId);
    destroy(p);
  }
}

// Writes a packet while the file is below its limit; past it, tells the owner once.
void adt_pcap_dump_packet(u_char *user, const pcap_pkthdr *h, const u_char *bytes) {
  auto *p = reinterpret_cast<ADT_PCAP_TYPE *>(user);
  const long size = ftell(pcap_dump_file(p->ptDumper));
  if (size >= 0 && static_cast<unsigned long>(size) < p->dwSizeLimit) {
    pcap_dump(reinterpret_cast<u_char *>(p->ptDumper), h, bytes);
    return;
  }
  if (p->boLimitReported || p->eState.load() != ADT_PCAP_STATE_RUNNING || p->fpLimitReached == nullptr) return;
  p->boLimitReported = true;
  p->fpLimitReached(p->dwId);
}

void *adt_pcap_thread(void *arg) {
  auto *p = static_cast<ADT_PCAP_TYPE *>(arg);
  const int r = pcap_loop(p->ptPcap, -1, p->fpPacketHandler, reinterpret_cast<u_char *>(p));
  if (r != 0 && r != PCAP_ERROR_BREAK) PCAP_THREAD_LOG("adt_pcap_thread", "pcap_loop returned <%d>", r);
  return nullptr;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes what the device received before the stop and the ended loop had not taken: the kernel
// hands packets over in blocks that it closes at the latest one read time-out after their first
// packet, so the device is read, without blocking, for two read time-outs more. A capture that has
// received no packet at all has nothing held back, and its stop does not wait.
void take_rest(ADT_PCAP_TYPE *p) {
  pcap_stat st{};
  if (pcap_stats(p->ptPcap, &st) == 0 && st.ps_recv == 0 && st.ps_drop == 0) return;
  const int fd = pcap_get_selectable_fd(p->ptPcap);
  if (fd < 0 || pcap_setnonblock(p->ptPcap, 1, p->acErrBuf) != 0) return;
  const int64_t end = now_ms() + 2 * ADT_PCAP_READ_TIMEOUT_MS;
  for (int64_t left = end - now_ms(); left > 0; left = end - now_ms()) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && pcap_dispatch(p->ptPcap, -1, p->fpPacketHandler, reinterpret_cast<u_char *>(p)) < 0) return;
  }
}

// A new capture file of the owner's alone, handed to libpcap as a stream.
FILE *create_dump_file(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT) return nullptr;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "wb");
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

uint32_t adt_pcap_new(ADT_PCAP_TYPE **pp, uint32_t dwId) {
  reap_parked();
  if (pp == nullptr) return ADT_PCAP_FAILED;
  if (*pp != nullptr) {
    PCAP_LOG(__func__, "object<%s> pointer not NULL", "*ppAdtPcap");
    return ADT_PCAP_FAILED;
  }
  auto *p = new (std::nothrow) ADT_PCAP_TYPE{};
  if (p == nullptr) {
    PCAP_LOG(__func__, "id<%u> no memory", dwId);
    return ADT_PCAP_NOMEM;
  }
  p->dwId = dwId;
  *pp = p;
  return ADT_PCAP_OK;
}

uint32_t adt_pcap_set_capture_mode(ADT_PCAP_TYPE *p, const char *pcDevName, const char *pcDumpPath,
                                   uint32_t dwSizeLimit, ADT_PCAP_LIMIT_FUNC_TYPE fpLimitReached) {
  if (p == nullptr || pcDevName == nullptr || pcDumpPath == nullptr || p->ptPcap != nullptr) {
    PCAP_LOG(__func__, "no object, no device or file, or capture already set");
    return ADT_PCAP_FAILED;
  }
  p->fpPacketHandler = adt_pcap_dump_packet;
  p->dwSizeLimit = dwSizeLimit;
  p->fpLimitReached = fpLimitReached;
  free(p->pcDumpPath);
  p->pcDumpPath = strdup(pcDumpPath);
  if (p->pcDumpPath == nullptr) {
    PCAP_LOG(__func__, "id<%u> no memory", p->dwId);
    return ADT_PCAP_NOMEM;
  }
  snprintf(p->acDevName, sizeof p->acDevName, "%s", pcDevName);

  p->ptPcap = pcap_open_live(p->acDevName, ADT_PCAP_SNAPLEN, 0, ADT_PCAP_READ_TIMEOUT_MS, p->acErrBuf);
  if (p->ptPcap == nullptr) {
    PCAP_LOG(__func__, "id<%u> pcap_open_live: %s", p->dwId, p->acErrBuf);
    return ADT_PCAP_FAILED;
  }
  FILE *f = create_dump_file(p->pcDumpPath);
  if (f != nullptr) {
    p->ptDumper = pcap_dump_fopen(p->ptPcap, f);
    if (p->ptDumper == nullptr) fclose(f);
  }
  if (p->ptDumper == nullptr) {
    PCAP_LOG(__func__, "id<%u> pcap_dump_open, pcap_geterr<%s>", p->dwId,
             f != nullptr ? pcap_geterr(p->ptPcap) : strerror(errno));
    return ADT_PCAP_FAILED;
  }
  return ADT_PCAP_OK;
}

uint32_t adt_pcap_start(ADT_PCAP_TYPE *p) {
  if (p == nullptr || p->ptPcap == nullptr || p->ptDumper == nullptr || p->boThread) {
    PCAP_LOG(__func__, "no object, no open device or file, or a thread runs already");
    return ADT_PCAP_FAILED;
  }
  p->eState = ADT_PCAP_STATE_RUNNING;
  const int e = pthread_create(&p->PcapThread, nullptr, adt_pcap_thread, p);
  if (e != 0) {
    PCAP_LOG(__func__, "pthread_create(<%s>, 0, <%s>, <%s>) failed, errno <%s>", "adtPcap->PcapThread",
             "adt_pcap_thread", "adtPcap", strerror(e));
    p->eState = ADT_PCAP_STATE_STOPPED;
    return ADT_PCAP_FAILED;
  }
  p->boThread = true;
  return ADT_PCAP_OK;
}

uint32_t adt_pcap_stop(ADT_PCAP_TYPE *p) {
  if (p == nullptr) return ADT_PCAP_FAILED;
  p->eState = ADT_PCAP_STATE_STOPPING;
  if (p->boThread) {
    pcap_breakloop(p->ptPcap);
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
      PCAP_LOG(__func__, "id<%u> clock_gettime()", p->dwId);
      return ADT_PCAP_FAILED;
    }
    deadline.tv_sec += ADT_PCAP_JOIN_TIMEOUT_S;
    if (pthread_timedjoin_np(p->PcapThread, nullptr, &deadline) != 0) {
      PCAP_LOG(__func__, "id<%u> not back in time", p->dwId);
      return ADT_PCAP_FAILED;
    }
    p->boThread = false;
    take_rest(p);
  }
  close_handles(p);
  p->eState = ADT_PCAP_STATE_STOPPED;
  return ADT_PCAP_OK;
}

uint32_t adt_pcap_free(ADT_PCAP_TYPE **pp) {
  reap_parked();
  if (pp == nullptr || *pp == nullptr) return ADT_PCAP_FAILED;
  ADT_PCAP_TYPE *p = *pp;
  *pp = nullptr;
  if (adt_pcap_stop(p) != ADT_PCAP_OK) {
    p->ptNextParked = ptParked;
    ptParked = p;
    return ADT_PCAP_FAILED;
  }
  destroy(p);
  return ADT_PCAP_OK;
}

unsigned adt_pcap_parked_count() {
  unsigned n = 0;
  for (const ADT_PCAP_TYPE *p = ptParked; p != nullptr; p = p->ptNextParked) ++n;
  return n;
}
