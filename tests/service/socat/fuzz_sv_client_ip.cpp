// Fuzz target: the relays' reading of "/tmp/client_ip". Byte 0 picks what the path is (modulo 5: a
// file of the owner's, a file others may write, a symbolic link to such a file, a folder, a FIFO),
// the rest is the file's content. Only a file of the owner's is read, and a file the reader takes
// must give a dotted IPv4 address and nothing else (it becomes part of socat's target).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "fuzz/fuzz_support.h"
#include "service/sv_ctrl/sv_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = [] {
    const std::string root = fuzz_sandbox("sv_client_ip");
    mkdir((root + "/tmp").c_str(), 0755);
    return root_path("/tmp/client_ip");
  }();
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 5;
  // What an earlier input left at the path goes first.
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  if (kind == 3) {
    mkdir(path.c_str(), 0700);
  } else if (kind == 4) {
    mkfifo(path.c_str(), 0600);
  } else {
    const std::string file = kind == 2 ? path + ".target" : path;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool written = write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1);
    close(fd);
    if (!written) return 0;
    if (kind == 1) chmod(file.c_str(), 0622);
    if (kind == 2 && symlink(file.c_str(), path.c_str()) != 0) return 0;
  }
  char ip[INET_ADDRSTRLEN];
  const bool taken = sv_read_client_ip(ip, sizeof ip);
  if (taken && kind != 0) abort();
  if (!taken) return 0;
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) != 1 || strpbrk(ip, ",:\r\n ") != nullptr) abort();
  return 0;
}
