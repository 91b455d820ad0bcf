// A live capture of one interface into a pcap file, run by a thread of its own (libpcap).
//
//   ADT_PCAP_TYPE *p = nullptr;
//   adt_pcap_new(&p, id);
//   adt_pcap_set_capture_mode(p, "eth0", path, 1048576, limit_reached);   // opens device and file
//   adt_pcap_start(p);                                                   // the capture thread runs
//   ...
//   adt_pcap_free(&p);                                                   // stops, closes, frees
//
// The device is opened with a snapshot length of 1522 bytes (a full Ethernet frame with one VLAN
// tag), not promiscuous, with a read time-out of 10 ms. The capture file is created anew for each
// capture, mode 0600, exclusively and never through a symbolic link (captures of PPP lines hold
// PAP passwords). Once the file has reached the size limit, further packets are not written and the
// limit callback is called once, from the capture thread, with the object's id.
//
// Stopping breaks the capture loop (pcap_breakloop), waits up to 5 s for the thread and then writes
// what the device had received before the stop (reading it, without blocking, for two more read
// time-outs, the longest the kernel holds packets back; at once when it has received none). A
// thread that does not come back in time keeps its object and handles: adt_pcap_free then takes the
// object from the caller and frees it once the thread has ended (looked at by every later
// adt_pcap_new and adt_pcap_free).
//
// Results: 0, ADT_PCAP_NOMEM (4) or ADT_PCAP_FAILED (7, a missing object or a libpcap failure);
// every failure is logged with the routine's name.
#pragma once

#include <pcap/pcap.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

inline constexpr uint32_t ADT_PCAP_OK = 0;
inline constexpr uint32_t ADT_PCAP_NOMEM = 4;
inline constexpr uint32_t ADT_PCAP_FAILED = 7;

inline constexpr int ADT_PCAP_SNAPLEN = 1522;
inline constexpr int ADT_PCAP_READ_TIMEOUT_MS = 10;
inline constexpr int ADT_PCAP_JOIN_TIMEOUT_S = 5;
inline constexpr unsigned ADT_PCAP_DEV_NAME_SIZE = 20;  // at most 19 characters

enum ADT_PCAP_STATE_TYPE : uint8_t {
  ADT_PCAP_STATE_NONE = 0,
  ADT_PCAP_STATE_RUNNING = 1,
  ADT_PCAP_STATE_STOPPING = 2,
  ADT_PCAP_STATE_STOPPED = 3,
};

// Called from the capture thread; it must only send a message to its own process's queue.
typedef void (*ADT_PCAP_LIMIT_FUNC_TYPE)(uint32_t dwId);

struct ADT_PCAP_TYPE {
  std::atomic<uint8_t> eState;             // ADT_PCAP_STATE_TYPE; written by the owner, read by the thread
  uint32_t dwId;                           // in log lines and to the limit callback
  char acErrBuf[PCAP_ERRBUF_SIZE];
  char acDevName[ADT_PCAP_DEV_NAME_SIZE];
  pthread_t PcapThread;
  bool boThread;                           // PcapThread runs or has not been joined
  pcap_t *ptPcap;
  pcap_handler fpPacketHandler;            // given to pcap_loop with the object as user data
  pcap_dumper_t *ptDumper;
  char *pcDumpPath;                        // owned copy
  ADT_PCAP_LIMIT_FUNC_TYPE fpLimitReached;
  uint32_t dwSizeLimit;                    // bytes
  bool boLimitReported;                    // the capture thread's own
  ADT_PCAP_TYPE *ptNextParked;             // objects whose thread did not end in time
};

uint32_t adt_pcap_new(ADT_PCAP_TYPE **pp, uint32_t dwId);
// Opens the device and creates the capture file (an earlier file of that name is removed).
uint32_t adt_pcap_set_capture_mode(ADT_PCAP_TYPE *p, const char *pcDevName, const char *pcDumpPath,
                                   uint32_t dwSizeLimit, ADT_PCAP_LIMIT_FUNC_TYPE fpLimitReached);
// Starts the capture thread on an object whose device and file are open.
uint32_t adt_pcap_start(ADT_PCAP_TYPE *p);
// Ends the thread and closes device and file; ADT_PCAP_FAILED when the thread did not end in time
// (the handles then stay open).
uint32_t adt_pcap_stop(ADT_PCAP_TYPE *p);
// Stops, frees the object and clears *pp; an object whose thread did not end is kept until it ends.
uint32_t adt_pcap_free(ADT_PCAP_TYPE **pp);
// How many freed objects still wait for their capture thread to end.
unsigned adt_pcap_parked_count();
