// Stage two's part checks (container versions against the environment and the loader's record) and
// the boot environment script applied with the real fw_setenv. Each case runs in a fresh child on
// the flash stand-in, as the back-end tables and the part entries are process state.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/flash_ops.h"
#include "update/update.h"
#include "update/update_fixture.h"

using testsupport::TempRoot;
using testsupport::run_in_child;
using namespace updatetest;

namespace {

struct Check {
  int part;
  const char *id_string;
  bool critical;
  const char *env;  // "name=value", or "name" to leave it unset
  int result;
  const char *line;  // logged by the check
  uint32_t data_size = 0;  // 0: as built
};

// Opens the container and the flash as stage two does, gives the part the case's id string and
// mask, runs its check and prints "result total warnings".
std::string run_check(const std::string &container, const Check &c) {
  const auto r = run_in_child([&] {
    const std::string env = c.env;
    const size_t eq = env.find('=');
    if (eq == std::string::npos) {
      unsetenv(env.c_str());
    } else {
      setenv(env.substr(0, eq).c_str(), env.substr(eq + 1).c_str(), 1);
    }
    UPDATE_CTX_TYPE ctx{};
    ctx.ptBi2 = bi2_open_read(container.c_str());
    ctx.tDevInfo.bLoaderMajor = 2;
    ctx.tDevInfo.bLoaderMinor = 7;
    mtd_inventory();
    ubi_inventory();
    BI2_PART_ENTRY_TYPE *e = bi2_find_part(ctx.ptBi2, c.part);
    snprintf(e->acIdString, sizeof e->acIdString, "%s", c.id_string);
    e->wDescMask = c.critical ? BI2_DESC_CRITICAL_UPDATE : 0;
    if (c.data_size != 0) e->dwDataSize = c.data_size;
    const int index = c.part == BI2_PART_UBOOT_V1 ? FLASH_UBOOT : c.part == BI2_PART_ZLD ? FLASH_ZLD : FLASH_BOOTCORE;
    const int result = c.part == BI2_PART_FW_LOADER ? update_fu_loader_check(&ctx, c.part, "flash-loader")
                                                      : update_nand_check(&ctx, c.part, index);
    printf("%d %u %u\n", result, ctx.dwTotal, ctx.dwWarnings);
    if (c.part == BI2_PART_UBOOT_V1) printf("entry %u %u\n", e->dwDataOffset.get(), e->dwDataSize.get());
  });
  return r.out + r.err;
}

}  // namespace

TEST(UpdateParts, CriticalPartsAreComparedWithTheDevice) {
  TempRoot root;
  make_device_flash(root);
  const std::string c = root / "c.bi5";
  const auto layout = make_container(c, {"--part", "4,-v:1-0:,size=10000", "--part", "15,-0:,size=5064", "--part",
                                         "13,-0:,size=3000", "--part", "6,-0:,size=700"});
  const std::string not_required = " \33[0;32mupdate not required\33[0m with ";
  const Check checks[] = {
      {4, "-v:2.1-0:", true, "zld=2.1", 1, "The zld [ZELVO: 2.1]"},
      {4, "-v:2.2-0:", true, "zld=2.1", 0, "The zld [ZELVO: 2.1] should be updated with [BI5: 2.2]"},
      {4, "-v:3.0-0:", true, "zld=2.9", 0, "The zld [ZELVO: 2.9] should be updated with [BI5: 3.0]"},
      {4, "-v:1.9-0:", true, "zld=2.0", 1, "The zld [ZELVO: 2.0]"},
      {4, "-v:1.0-0:", false, "zld=9.9", 0, ""},  // not critical: always written
      {4, "-v:2.1-0:", true, "zld", -1, "The environment variable \"zld\" holds no version: <(unset)>"},
      {4, "-v:2.1-0:", true, "zld=2", -1, "The environment variable \"zld\" holds no version: <2>"},
      {4, "-d:K710M-0:", true, "zld=2.1", -1, "The zld in bi5 has no readable version"},
      {4, "-v:2.1-0:", false, "zld=1.0", -1, " Error, for updating of the zld required 2000000 bytes, available only 1048576",
       2000000},
      {15, "-v:007-0:", true, "u-boot=U-Boot-2013.01-morva-006", 0,
       "The U-Boot [ZELVO: 006] should be updated with [BI5: 007]"},
      {15, "-v:007-0:", true, "u-boot=U-Boot-2013.01-morva-007", 1, "The U-Boot [ZELVO: 007]"},
      {15, "-v:007-0:", true, "u-boot=U-Boot-2013.01-morva-008", 1, "The U-Boot [ZELVO: 008]"},
      {15, "-v:007-0:", true, "u-boot=U-Boot-2013.01", -1, "The environment variable \"u-boot\" holds no version"},
      {15, "-v:007-0:", false, "u-boot", -1, "The U-Boot in bi5 is only its header: 64 Bytes", 64},
      {13, "-v:1.0-0:", true, "zld=1.0", -1, "Version comparision for critical update \"bootcore\" not implemented"},
      // The loader's parts against the loader version of the device record (2.7).
      {6, "-v:2.7-0:", true, "zld", 1, "The flash-loader [ZELVO:2.7]"},
      {6, "-v:2.8-0:", true, "zld", 0, "The flash-loader [ZELVO:2.7] should be updated with [BI5: 2.8]"},
      {6, "-v:3.0-0:", true, "zld", 0, "The flash-loader [ZELVO:2.7] should be updated with [BI5: 3.0]"},
      {6, "-v:1.9-0:", true, "zld", 1, "The flash-loader [ZELVO:2.7]"},
      {6, "-v:1.0-0:", false, "zld", 0, ""},
  };
  for (const auto &k : checks) {
    SCOPED_TRACE(std::to_string(k.part) + " " + k.id_string + " " + k.env);
    const std::string out = run_check(c, k);
    const long size = k.part == 15 ? 5000 : layout.at(k.part).size;
    const std::string total = k.result == 0 ? std::to_string(size) : "0";
    EXPECT_EQ(out.rfind(std::to_string(k.result) + " " + total + " 0\n", 0), 0u) << out;
    EXPECT_NE(out.find(k.line), std::string::npos) << out;
    if (k.result == 1) {
      EXPECT_NE(out.find(not_required), std::string::npos) << out;
    }
  }
  // The U-Boot image goes to the flash without its 64-byte header: the entry says so from the check on.
  const std::string out = run_check(c, checks[9]);
  EXPECT_NE(out.find("entry " + std::to_string(layout.at(15).data + 64) + " 5000\n"), std::string::npos) << out;
  // A loader part without a readable version counts a warning and compares as 0.0.
  const std::string unreadable = run_check(c, {6, "-0:", true, "zld", 1, ""});
  EXPECT_EQ(unreadable.rfind("1 0 1\n", 0), 0u) << unreadable;
}

TEST(UpdateParts, EnvironmentScriptIsAppliedWithTheRealTool) {
  TempRoot root;
  make_device_flash(root);
  const std::string script =
      "# comment line\n"
      "; another\n"
      "setenv bootdelay '3'\n"
      "setenv bootcmd\n"
      "saveenv\n"
      "   setenv   console   ttyS0,115200  \r\n"
      "setenv quoted 'a b' tail\n"
      "setenv dash -s /etc/passwd\n"
      "setenv bad=name x\n"
      "setenv\n"
      "setenv last  end  ";  // the last line keeps its blanks
  const std::string c = root / "c.bi5";
  std::ofstream(root / "script.txt") << script;
  make_container(c, {"--part", "9,-0:,file=" + root / "script.txt"});
  auto apply = [&] {
    return run_in_child([&] {
      UPDATE_CTX_TYPE ctx{};
      ctx.ptBi2 = bi2_open_read(c.c_str());
      const int result = update_uboot_env(&ctx, BI2_PART_UBOOT_ENV, "U-boot environment");
      printf("%d %u\n", result, ctx.dwWarnings);
    });
  };
  const auto r = apply();
  EXPECT_EQ(r.out, "0 1\n") << r.err;  // the variable that cannot be stored
  EXPECT_EQ(fw_printenv(root), "bootdelay=3\nconsole=ttyS0,115200\ndash=-s /etc/passwd\nlast=end  \nquoted=a b\n");
  for (const std::string &line : std::vector<std::string>{"<# comment line>\n", "<; another>\n", "Ignore: <saveenv>\n", "Syntax problem: <setenv>\n",
        "Refused: <setenv bad=name x>", "Complete 'U-boot environment' " + std::to_string(script.size()) +
                                           " Bytes successfully -> " + std::to_string(script.size()) +
                                           " Bytes,  1 Blocks\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  // Without the tool every variable fails, each with its own line and warning.
  unlink((root / "usr/sbin/fw_setenv").c_str());
  const auto missing = apply();
  EXPECT_EQ(missing.out, "0 7\n") << missing.err;
  EXPECT_NE(missing.err.find("fw_setenv <bootdelay> failed: status 0xFF00\n"), std::string::npos) << missing.err;
}
