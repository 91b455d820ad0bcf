// Fuzz target: the relays' reading of "/tmp/client_ip". The input is the file's content; a file the
// reader takes must give a dotted IPv4 address and nothing else (it becomes part of socat's target).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/sv_ctrl/sv_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string root = fuzz_sandbox("sv_client_ip");
    mkdir((root + "/tmp").c_str(), 0755);
    return true;
  }();
  (void)ready;
  if (!fuzz_write_file("/tmp/client_ip", data, size)) return 0;
  char ip[INET_ADDRSTRLEN];
  if (!sv_read_client_ip(ip, sizeof ip)) return 0;
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) != 1 || strpbrk(ip, ",:\r\n ") != nullptr) abort();
  return 0;
}
