// The host mailbox stand-in: frames in both directions, control calls in order, busy on a full
// socket, frames the device would not deliver, and an absent simulator.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/platform/mailbox_port.h"
#include "platform/mailbox_frames.h"
#include "support/sandbox.h"

TEST(MailboxPort, FramesAndControlCallsReachTheSimulatorInOrder) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  errno = 0;
  EXPECT_EQ(mailbox_open(MAILBOX_DEVICE), -1);  // nobody serves it yet

  mailbox_sim::Server srv;
  ASSERT_TRUE(srv.listen_at(root / "dev/spi_fpga0"));
  const int fd = mailbox_open(MAILBOX_DEVICE);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(srv.accept_client(1000));

  uint8_t buf[1024];
  EXPECT_EQ(mailbox_read(fd, buf, sizeof buf), -1);  // nothing there: non-blocking
  EXPECT_EQ(errno, EAGAIN);

  const uint8_t in[] = {0x2f, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00};
  ASSERT_TRUE(srv.send_message(in, sizeof in));
  usleep(20000);
  ASSERT_EQ(mailbox_read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof in));
  EXPECT_EQ(memcmp(buf, in, sizeof in), 0);

  EXPECT_EQ(mailbox_fsync(fd), 0);
  EXPECT_EQ(mailbox_write(fd, in, sizeof in), static_cast<ssize_t>(sizeof in));
  EXPECT_EQ(mailbox_ioctl(fd, MAILBOX_IOCTL_CTRL, 1), 0);

  uint8_t tag = 9;
  std::vector<uint8_t> p;
  ASSERT_TRUE(srv.read_frame(&tag, &p, 1000));
  EXPECT_EQ(tag, mailbox_sim::TAG_FSYNC);
  EXPECT_TRUE(p.empty());
  ASSERT_TRUE(srv.read_frame(&tag, &p, 1000));
  EXPECT_EQ(tag, mailbox_sim::TAG_MESSAGE);
  EXPECT_EQ(p, std::vector<uint8_t>(in, in + sizeof in));
  ASSERT_TRUE(srv.read_frame(&tag, &p, 1000));
  EXPECT_EQ(tag, mailbox_sim::TAG_IOCTL);
  EXPECT_EQ(p, (std::vector<uint8_t>{1, 0, 0, 0}));

  // A simulator that takes nothing makes the mailbox busy.
  std::vector<uint8_t> big(288, 0x55);
  int sent = 0;
  while (mailbox_write(fd, big.data(), big.size()) > 0 && sent < 100000) ++sent;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
  mailbox_close(fd);
}

// What the device's driver never delivers (a frame with an unknown tag, an empty packet) is logged
// and dropped by the stand-in: the reader sees nothing this time, and the next message comes through.
// A mailbox that the simulator stopped taking from is not writable until the simulator reads again.
TEST(MailboxPort, UndeliverableFramesAreDroppedAndWritabilityIsTold) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  mailbox_sim::Server srv;
  ASSERT_TRUE(srv.listen_at(root / "dev/spi_fpga0"));
  const int fd = mailbox_open(MAILBOX_DEVICE);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(srv.accept_client(1000));

  const uint8_t unknown_tag[] = {7, 0x05, 0x00, 0x02, 0x00, 0x04, 0x00};
  ASSERT_EQ(send(srv.client_fd(), unknown_tag, sizeof unknown_tag, 0), static_cast<ssize_t>(sizeof unknown_tag));
  ASSERT_EQ(send(srv.client_fd(), "", 0, 0), 0);
  const uint8_t good[] = {0x05, 0x00, 0x02, 0x00, 0x04, 0x01};
  ASSERT_TRUE(srv.send_message(good, sizeof good));
  uint8_t buf[1024];
  for (int dropped = 0; dropped < 2; ++dropped) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    errno = 0;
    EXPECT_EQ(mailbox_read(fd, buf, sizeof buf), -1) << dropped;
    EXPECT_EQ(errno, EAGAIN) << dropped;
  }
  ASSERT_EQ(mailbox_read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof good));
  EXPECT_EQ(memcmp(buf, good, sizeof good), 0);

  // The simulator takes nothing: the mailbox fills and is not writable; once the simulator takes a
  // frame it is writable again and a write goes through.
  std::vector<uint8_t> big(288, 0x55);
  pollfd out{fd, POLLOUT, 0};
  while (mailbox_write(fd, big.data(), big.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_EQ(poll(&out, 1, 100), 0);
  uint8_t tag = 0;
  std::vector<uint8_t> p;
  int64_t taken = 0;
  while (poll(&out, 1, 0) == 0 && srv.read_frame(&tag, &p, 1000)) ++taken;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(poll(&out, 1, 1000), 1);
  EXPECT_NE(out.revents & POLLOUT, 0);
  EXPECT_EQ(mailbox_write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));

  // The simulator goes away: that is an error of the device, not a frame dropped.
  srv.drop_client();
  pollfd in{fd, POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 1000), 1);
  EXPECT_EQ(mailbox_read(fd, buf, sizeof buf), -1);
  EXPECT_NE(errno, EAGAIN);
  mailbox_close(fd);
}
