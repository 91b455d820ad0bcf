// The host stand-in of the mailbox device: a SOCK_SEQPACKET Unix socket at
// $APPCORE_ROOT/dev/spi_fpga0, served by the kerdos-side simulator (menusim, or the loader stand-in
// for update). One frame per message in both directions, each with a leading tag byte:
//   0  a wire message follows (exactly the device's bytes)
//   1  an ioctl, followed by its u32 argument, little-endian
//   2  an fsync
// Frames towards the system carry tag 0 only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailbox_sim {

enum : uint8_t { TAG_MESSAGE = 0, TAG_IOCTL = 1, TAG_FSYNC = 2 };

inline constexpr size_t MAX_FRAME = 1 + 4096;

// The kerdos side: listens at path and serves one client at a time.
class Server {
 public:
  ~Server();
  bool listen_at(const std::string &path);  // removes a stale socket first
  int listen_fd() const { return listen_fd_; }
  int client_fd() const { return client_fd_; }
  // Accepts a waiting client (replacing a previous one); false when none waits within timeout_ms.
  bool accept_client(int timeout_ms);
  // The next frame from the client: tag and payload. false at timeout or when the client left.
  bool read_frame(uint8_t *tag, std::vector<uint8_t> *payload, int timeout_ms);
  // Sends one wire message to the client (tag 0). false when there is no client.
  bool send_message(const void *data, size_t n);
  void drop_client();

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::string path_;
};

}  // namespace mailbox_sim
