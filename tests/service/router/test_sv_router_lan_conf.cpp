// The LAN side's program files against hand-written files; each radvd file is also fed to the real
// radvd's configuration check, which refuses a preferred lifetime above the valid one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "service/router/ssv_router_lan_conf.h"

namespace {

std::string golden(const std::string &name) {
  // A missing golden file gives an empty string, so the comparison below fails instead of the test
  // crashing.
  std::ifstream f(std::string(SV_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The signed lifetimes are cast to uint32_t, so a negative constant is stored modulo 2^32 rather
// than rejected.
VL_IP_INFO_TYPE wan_line(const char *prefix, uint8_t len, int32_t preferred, int32_t valid) {
  VL_IP_INFO_TYPE l{};
  ipv6_addr_str_to_numb(&l.tDelegatedPrefix.tAddr, prefix);
  l.tDelegatedPrefix.bPrefixLen = len;
  l.tDelegatedPrefix.dwPreferred = uint32_t(preferred);
  l.tDelegatedPrefix.dwValid = uint32_t(valid);
  return l;
}

// radvd's own check of a configuration file: 0 when it takes it.
int radvd_check(const std::string &text) {
  // Returns -1 when radvd is not installed, which the test below treats as a skipped check rather
  // than a failure.
  if (access("/usr/sbin/radvd", X_OK) != 0) return -1;
  // mkstemp rewrites the XXXXXX suffix in place, so the template must be a writable array, not a
  // string literal.
  char path[] = "/tmp/radvd_conf_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  pid_t pid = fork();
  // The child sends radvd's stdout and stderr to /dev/null so its messages stay out of the test
  // output.
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/sbin/radvd", "radvd", "-c", "-C", path, "-m", "stderr", static_cast<char *>(nullptr));
    // Reached only when execl fails; _exit skips the child's copy of gtest's exit handlers.
    _exit(127);
  }
  int status = 0;
  // The file is unlinked only after radvd has finished reading it.
  waitpid(pid, &status, 0);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RouterLanConf, RadvdFilesMatchHandWrittenOnesAndRadvdTakesThem) {
  // The record keeps the preferred lifetime before the valid one.
  const VL_IP_INFO_TYPE data = wan_line("2001:db8:1:200::", 56, 3600, 7200);
  const VL_IP_INFO_TYPE longer = wan_line("2001:db8:2::", 72, IPV6_LIFETIME_NOT_REPORTED, IPV6_LIFETIME_INFINITE);
  const SSV_RADVD_SECTION_TYPE lan{"lan22", &data, true};
  const SSV_RADVD_SECTION_TYPE lan_longer{"lan22", &longer, true};
  const SSV_RADVD_SECTION_TYPE through_longer{"thr39", &longer, false};
  const SSV_RADVD_SECTION_TYPE through_bare{"thr39", nullptr, false};
  struct {
    const char *golden;
    const SSV_RADVD_SECTION_TYPE *a, *b;
    bool deprecate;
  } const cases[] = {
      {"radvd_lan22.conf", &lan, nullptr, false},
      {"radvd_lan_and_through.conf", &lan_longer, &through_longer, true},
      {"radvd_through_only.conf", nullptr, &through_bare, false},
  };
  // The three cases cover a LAN section alone, both sections with the deprecate flag set, and a
  // section with no WAN record.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string text = ssv_router_lan_radvd_conf(c.a, c.b, c.deprecate);
    EXPECT_EQ(text, golden(c.golden));
    const int check = radvd_check(text);
    if (check == -1) {
      GTEST_LOG_(INFO) << "radvd not installed: configuration check skipped";
      continue;
    }
    EXPECT_EQ(check, 0);
  }
}

TEST(RouterLanConf, DhcpServerFileNamesTheLanAddressOnlyWithTheLanLine) {
  IPV6_ADDR_NUMB_TYPE gla{};
  ipv6_addr_str_to_numb(&gla, "2001:db8:1:200::1");
  EXPECT_EQ(ssv_router_lan_dhcpv6_conf("lan22", gla), golden("dibbler_server_lan22.conf"));
  // With no LAN interface name, the server file must match a separate golden file.
  EXPECT_EQ(ssv_router_lan_dhcpv6_conf(nullptr, gla), golden("dibbler_server_none.conf"));
}

}  // namespace
