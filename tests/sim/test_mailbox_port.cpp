// The host mailbox stand-in: frames in both directions, control calls in order, busy on a full
// socket, and an absent simulator.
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
