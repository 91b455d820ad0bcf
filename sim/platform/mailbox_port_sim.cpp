// The mailbox port on a host: a SOCK_SEQPACKET socket to the kerdos-side simulator, one frame per
// message with a tag byte (see mailbox_frames.h). The socket is non-blocking, so a write while the
// simulator does not take messages fails with EAGAIN, as the busy device does, and poll() reports
// the socket writable again once the simulator has taken messages. A frame the device could not
// deliver (an unknown tag, an empty packet) is logged and dropped here, as the driver would.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/platform/mailbox_port.h"
#include "platform/mailbox_frames.h"

namespace {

ssize_t send_frame(int fd, uint8_t tag, const void *data, size_t n) {
  iovec v[2] = {{&tag, 1}, {const_cast<void *>(data), n}};
  msghdr h{};
  h.msg_iov = v;
  h.msg_iovlen = n > 0 ? 2 : 1;
  const ssize_t w = sendmsg(fd, &h, MSG_NOSIGNAL);
  return w < 0 ? -1 : w - 1;
}

// Control frames (flush, ioctl) are not subject to the busy mailbox: wait until they are taken.
int send_control(int fd, uint8_t tag, const void *data, size_t n) {
  for (;;) {
    if (send_frame(fd, tag, data, n) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
  }
}

}  // namespace

int mailbox_open(const char *device_path) {
  const std::string path = root_path(device_path);
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The device's mailbox holds only a few messages: with the smallest send buffer the stand-in is
  // busy as soon as the simulator stops taking messages, as the device is.
  const int smallest = 1;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e == ECONNREFUSED ? ENODEV : e;
    return -1;
  }
  return fd;
}

// A packet of no bytes reads as 0, as the end of the connection does; only the end leaves the
// socket hung up.
bool simulator_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

ssize_t mailbox_read(int fd, void *buf, size_t n) {
  uint8_t tag = 0;
  iovec v[2] = {{&tag, 1}, {buf, n}};
  msghdr h{};
  h.msg_iov = v;
  h.msg_iovlen = 2;
  const ssize_t r = recvmsg(fd, &h, 0);
  if (r < 0) return -1;
  if (r == 0 && simulator_gone(fd)) {  // the device would report an I/O error
    errno = EIO;
    return -1;
  }
  if (r == 0 || tag != mailbox_sim::TAG_MESSAGE) {
    if (r == 0) {
      error_report(5, 0, "mailbox stand-in: empty packet from the simulator dropped");
    } else {
      error_report(5, 0, "mailbox stand-in: frame with unknown tag %u (%d bytes) dropped", tag, static_cast<int>(r));
    }
    errno = EAGAIN;  // nothing for the reader this time
    return -1;
  }
  return r - 1;
}

ssize_t mailbox_write(int fd, const void *buf, size_t n) { return send_frame(fd, mailbox_sim::TAG_MESSAGE, buf, n); }

int mailbox_fsync(int fd) { return send_control(fd, mailbox_sim::TAG_FSYNC, nullptr, 0); }

int mailbox_ioctl(int fd, unsigned long request, uint32_t arg) {
  if (request != MAILBOX_IOCTL_CTRL) {
    errno = ENOTTY;
    return -1;
  }
  uint8_t le[4] = {uint8_t(arg), uint8_t(arg >> 8), uint8_t(arg >> 16), uint8_t(arg >> 24)};
  return send_control(fd, mailbox_sim::TAG_IOCTL, le, sizeof le);
}

int mailbox_close(int fd) { return close(fd); }
