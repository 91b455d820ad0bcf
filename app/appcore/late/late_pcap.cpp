// libpcap, loaded by the module that first calls it (late_load.h).
#include <pcap/pcap.h>

#include "appcore/late/late_load.h"

namespace {
// The handle is opened on the first call of any pcap function in this process, so a module that
// never captures never maps the library.
LATE_LIBRARY g_pcap{LATE_SONAME_PCAP};
}  // namespace

// errbuf is handed straight to the library, which writes its message there, so it must hold
// PCAP_ERRBUF_SIZE bytes, as for the library's own function.
pcap_t *pcap_open_live(const char *device, int snaplen, int promisc, int timeout_ms, char *errbuf) {
  return LATE_FN(g_pcap, pcap_open_live)(device, snaplen, promisc, timeout_ms, errbuf);
}
int pcap_setnonblock(pcap_t *p, int nonblock, char *errbuf) { return LATE_FN(g_pcap, pcap_setnonblock)(p, nonblock, errbuf); }
int pcap_get_selectable_fd(pcap_t *p) { return LATE_FN(g_pcap, pcap_get_selectable_fd)(p); }
char *pcap_geterr(pcap_t *p) { return LATE_FN(g_pcap, pcap_geterr)(p); }
int pcap_stats(pcap_t *p, pcap_stat *stats) { return LATE_FN(g_pcap, pcap_stats)(p, stats); }
int pcap_loop(pcap_t *p, int count, pcap_handler handler, u_char *user) {
  return LATE_FN(g_pcap, pcap_loop)(p, count, handler, user);
}
int pcap_dispatch(pcap_t *p, int count, pcap_handler handler, u_char *user) {
  return LATE_FN(g_pcap, pcap_dispatch)(p, count, handler, user);
}
// Like every wrapper here, this looks up its function on its first call in the process, so that
// first call also costs a dlsym.
void pcap_breakloop(pcap_t *p) { LATE_FN(g_pcap, pcap_breakloop)(p); }
void pcap_close(pcap_t *p) { LATE_FN(g_pcap, pcap_close)(p); }

pcap_dumper_t *pcap_dump_fopen(pcap_t *p, FILE *file) { return LATE_FN(g_pcap, pcap_dump_fopen)(p, file); }
FILE *pcap_dump_file(pcap_dumper_t *dumper) { return LATE_FN(g_pcap, pcap_dump_file)(dumper); }
// The dumper arrives as u_char * so that pcap_dump itself can be the handler of pcap_loop or
// pcap_dispatch, with the dumper as their user argument. The wrapper keeps that signature because
// LATE_FN casts to decltype(&::pcap_dump).
void pcap_dump(u_char *dumper, const pcap_pkthdr *header, const u_char *bytes) {
  LATE_FN(g_pcap, pcap_dump)(dumper, header, bytes);
}
void pcap_dump_close(pcap_dumper_t *dumper) { LATE_FN(g_pcap, pcap_dump_close)(dumper); }
