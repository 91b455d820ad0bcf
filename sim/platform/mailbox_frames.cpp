/*
 * Implements the kerdos side of the mailbox socket. listen_at binds and listens on a
 * SOCK_SEQPACKET Unix socket and must come before accept_client. accept_client takes one client at
 * a time, closing any earlier one. read_frame and send_message then exchange one tagged packet per
 * call with that client. A read that sees the client end closes it, so the caller must accept
 * again.
 */
#include "platform/mailbox_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mailbox_sim {

Server::~Server() {
  drop_client();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // path_ is set only after a successful listen_at, so this unlinks only the socket file this
    // server bound.
    unlink(path_.c_str());
  }
}

bool Server::listen_at(const std::string &path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A stale socket file left at path would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  path_ = path;
  return true;
}

bool Server::accept_client(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  drop_client();
  client_fd_ = c;
  return true;
}

bool Server::read_frame(uint8_t *tag, std::vector<uint8_t> *payload, int timeout_ms) {
  if (client_fd_ < 0) return false;
  pollfd p{client_fd_, POLLIN, 0};
  const int n = poll(&p, 1, timeout_ms);
  if (n <= 0) return false;
  uint8_t buf[MAX_FRAME];
  // recv truncates a packet longer than MAX_FRAME. The first byte is the tag and the rest is the
  // payload, so r of 5 gives four payload bytes.
  const ssize_t r = recv(client_fd_, buf, sizeof buf, 0);
  if (r <= 0) {
    drop_client();
    return false;
  }
  *tag = buf[0];
  payload->assign(buf + 1, buf + r);
  return true;
}

bool Server::send_message(const void *data, size_t n) {
  if (client_fd_ < 0) return false;
  uint8_t tag = TAG_MESSAGE;
  iovec v[2] = {{&tag, 1}, {const_cast<void *>(data), n}};
  msghdr h{};
  h.msg_iov = v;
  h.msg_iovlen = 2;
  for (;;) {
    const ssize_t w = sendmsg(client_fd_, &h, MSG_NOSIGNAL);
    if (w >= 0) return true;
    if (errno == EINTR) continue;
    // A full send buffer is waited out in 100 ms polls and retried, so this call can block until
    // the client reads.
    if (errno == EAGAIN) {
      pollfd p{client_fd_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    return false;
  }
}

void Server::drop_client() {
  if (client_fd_ >= 0) close(client_fd_);
  client_fd_ = -1;
}

}  // namespace mailbox_sim
