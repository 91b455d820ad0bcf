/*
 * Checks the device-tree identity reader under a temporary root: a missing file is reported, and a
 * version once read is kept.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common_lib/device_identity.h"
#include "support/sandbox.h"

TEST(DeviceIdentity, VariantPredicatesAndDeviceTreeReader) {
  EXPECT_FALSE(is_zelvo_880_cpu());
  EXPECT_FALSE(is_zelvo_r8());
  testsupport::TempRoot root;
  uint8_t v = 0;
  // Runs in a child so that its standard output can be captured; an exit status of 0 means
  // get_device_id returned 0.
  auto r = testsupport::run_in_child([] {
    uint8_t x = 0;
    const int r = get_device_id(&x);
    fflush(stdout);
    _exit(r);
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_NE(r.out.find("read_hex_byte_str_from_file: Can't open "), std::string::npos) << r.out;

  // The identity files are made under the temporary root, where the reader is expected to find
  // them.
  mkdir((root / "proc").c_str(), 0755);
  mkdir((root / "proc/device-tree").c_str(), 0755);
  std::ofstream(root / "proc/device-tree/morva,device_version") << "0x2a";
  ASSERT_EQ(get_device_version(&v), 1);
  EXPECT_EQ(v, 0x2a);
  std::ofstream(root / "proc/device-tree/morva,device_version") << "0x11";
  ASSERT_EQ(get_device_version(&v), 1);
  EXPECT_EQ(v, 0x2a);  // read once and kept
}
