// Fuzz target: the kernel's command line ("/proc/cmdline") as the event process and mp_ctrl's
// export read it. The input is the file. The event process keeps both ports powered exactly when
// the first line (its first 4095 bytes, up to a zero byte) names "root=/dev/nfs"; the export leaves
// the stick in exactly when the file names it anywhere.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"
#include "trace/mp/mp_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("proc_cmdline");
    mkdir((r + "/proc").c_str(), 0700);
    return r;
  }();
  if (!fuzz_write_file("/proc/cmdline", data, size)) abort();
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string nfs = "root=/dev/nfs";

  tEvent.bNfsRoot = 0;
  tEvent.abPortOn[0] = tEvent.abPortOn[1] = 0;
  event_check_nfs_root();
  std::string first = text.substr(0, 4095);
  first = first.substr(0, first.find('\n'));
  first = first.substr(0, first.find('\0'));
  const bool event_wants = first.find(nfs) != std::string::npos;
  if ((tEvent.bNfsRoot != 0) != event_wants) abort();
  if (event_wants != (tEvent.abPortOn[0] == 1 && tEvent.abPortOn[1] == 1)) abort();

  if (mp_export_nfs_root() != (text.find(nfs) != std::string::npos)) abort();
  return 0;
}
