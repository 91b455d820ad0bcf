#include "update/update_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace updatetest {

namespace {

// Runs in the child only. execvp searches PATH for argv[0], and the strings stay alive because
// argv outlives the call.
void exec_argv(const std::vector<std::string> &argv) {
  std::vector<char *> a;
  for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  execvp(a[0], a.data());
  // Reached only when exec fails; exit code 127 lets callers see the failure through exit_code().
  _exit(127);
}

}  // namespace

std::map<int, PartLayout> make_container(const std::string &out, const std::vector<std::string> &args) {
  std::vector<std::string> argv{UPDATE_TEST_PYTHON, UPDATE_TEST_MKBI5, out};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::run_in_child([&] { exec_argv(argv); });
  EXPECT_EQ(exit_code(r), 0) << r.err;
  std::map<int, PartLayout> layout;
  size_t pos = 0;
  // Reads stdout line by line, including a last line that has no trailing newline.
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    int id = 0;
    PartLayout p;
    // Only lines where all five fields parse become entries, so other builder output is ignored; a
    // repeated id keeps its last line.
    if (sscanf(line.c_str(), "part %d entry=%ld data=%ld size=%ld crc=0x%x", &id, &p.entry, &p.data, &p.size, &p.crc) == 5) {
      layout[id] = p;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return layout;
}

std::string stage_two_script(const std::string &dir) {
  const std::string path = dir + "/stage2.sh";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$APPCORE_ROOT/home/stage2.args\"\n";
  return path;
}

// Anything in extra is appended after the standard parts, so it can add parts or further options.
std::map<int, PartLayout> good_container(const testsupport::TempRoot &root, const std::string &out, long loader_size,
                                         const std::vector<std::string> &extra) {
  std::vector<std::string> args{"--part", "5,-v:1.2.3-d:K710M-0:,size=5000",
                                "--part", "11,-v:1.4-d:K710M-0:,size=" + std::to_string(loader_size),
                                "--part", "12,-v:0.0.1-0:,file=" + stage_two_script(root.path()),
                                "--part", "9,-0:,text=setenv bootdelay '3'\n",
                                "--ext", "--total", "18", "--comment", "test container"};
  args.insert(args.end(), extra.begin(), extra.end());
  return make_container(out, args);
}

// The dev directory is created here as well, so the simulator can start before or after
// make_device_flash.
LoaderSim::LoaderSim(const testsupport::TempRoot &root, const std::vector<std::string> &options) {
  mkdir((root / "dev").c_str(), 0755);
  save_ = root / "sim";
  mkdir(save_.c_str(), 0755);
  std::vector<std::string> argv{testsupport::build_path("sim/loadersim/loadersim"), "--root", root.path(), "--save", save_};
  argv.insert(argv.end(), options.begin(), options.end());
  prog_ = std::make_unique<testsupport::Program>(argv);
  // This is EXPECT, not ASSERT: a simulator that fails to start marks the test failed, but
  // construction still completes.
  EXPECT_TRUE(prog_->wait_for("listening", 5000)) << "loadersim did not start";
}

bool LoaderSim::expect(const std::string &text, int timeout_ms, std::string *line) {
  return prog_->wait_for(text, timeout_ms, line);
}

// tail_ collects the lines read here, up to the first pause of quiet_ms, and keeps them across
// calls, so later results still contain them after seen().
std::vector<std::string> LoaderSim::lines(int quiet_ms) {
  std::string l;
  while (prog_->next_line(&l, quiet_ms)) tail_.push_back(l);
  std::vector<std::string> all = prog_->seen();
  all.insert(all.end(), tail_.begin(), tail_.end());
  return all;
}

testsupport::ChildResult run_update(const std::vector<std::string> &args, const std::vector<std::string> &env,
                                    int timeout_ms) {
  std::vector<std::string> argv{testsupport::build_path("update/update")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run_in_child(
      [&] {
        // putenv keeps the pointer it is given, so each entry is copied to memory that lives until
        // exec.
        for (const auto &e : env) putenv(strdup(e.c_str()));
        exec_argv(argv);
      },
      timeout_ms);
}

testsupport::ChildResult run_program(const std::vector<std::string> &argv, int timeout_ms) {
  return testsupport::run_in_child([&] { exec_argv(argv); }, timeout_ms);
}

void flashsim(const std::vector<std::string> &args) {
  std::vector<std::string> argv{testsupport::build_path("sim/flashsim/flashsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_program(argv);
  EXPECT_EQ(exit_code(r), 0) << r.err;
}

void make_device_flash(const testsupport::TempRoot &root, const FlashOptions &o, const std::string &env_text) {
  // Every partition shares the same NAND geometry: erase blocks of ERASE_BLOCK and pages of PAGE.
  const std::string nand[] = {"--erasesize", std::to_string(ERASE_BLOCK), "--writesize", std::to_string(PAGE)};
  auto mtd = [&](const std::string &num, const std::string &name, long blocks, std::vector<std::string> more) {
    // The size is given in erase blocks; for example, 8 blocks are 8 * 0x20000 = 0x100000 bytes.
    std::vector<std::string> a{"mtd", num, name, "--size", std::to_string(blocks * ERASE_BLOCK)};
    a.insert(a.end(), std::begin(nand), std::end(nand));
    a.insert(a.end(), more.begin(), more.end());
    flashsim(a);
  };
  mtd("0", "ubi", 200, {"--fill", "sparse"});
  mtd("1", "U-Boot", 8, {"--fill", std::to_string(OLD_BYTE)});
  if (o.with_zld) {
    std::vector<std::string> more{"--fill", std::to_string(OLD_BYTE)};
    if (!o.zld_bad.empty()) more.insert(more.end(), {"--bad", o.zld_bad});
    mtd("2", "zld", 8, more);
  }
  const std::string env_txt = root / "env.txt", env_bin = root / "env.bin";
  std::ofstream(env_txt) << env_text;
  // The image size 0x20000 must match the size in fw_env.config; otherwise the tools would read
  // the environment and its CRC over a different length.
  const auto r = run_program({"mkenvimage", "-s", "0x20000", "-o", env_bin, env_txt});
  EXPECT_EQ(exit_code(r), 0) << r.err;
  mtd("3", "Environment", 2, {"--data", env_bin});
  std::vector<std::string> ubi{"ubi", "0", "--vol", "0,bootcore," + std::to_string(o.bootcore_bytes),
                               "--vol", "1,rootfs,1000000", "--vol", "2,kernel,2000000,static",
                               "--vol", "3,data,200000"};
  // Without --attach the UBI device starts detached, and the update has to attach it itself.
  if (o.attached) ubi.push_back("--attach");
  flashsim(ubi);
  mkdir((root / "etc").c_str(), 0755);
  mkdir((root / "usr").c_str(), 0755);
  mkdir((root / "usr/sbin").c_str(), 0755);
  std::ofstream(root / "etc/fw_env.config") << root / "dev/mtd3" << " 0x0 0x20000\n";
  for (const char *tool : {"fw_setenv", "fw_printenv"}) {
    symlink(testsupport::source_path(std::string("sim/bin/") + tool).c_str(), (root / "usr/sbin/" + tool).c_str());
  }
}

std::string fw_printenv(const testsupport::TempRoot &root) {
  const auto r = run_program({root / "usr/sbin/fw_printenv"});
  EXPECT_EQ(exit_code(r), 0) << r.err;
  return r.out;
}

std::map<int, PartLayout> stage_two_container(const std::string &out, const std::string &script,
                                              const std::map<int, std::string> &replace) {
  // Expects out to contain a '/'; script.txt is written next to the container.
  const std::string dir = out.substr(0, out.rfind('/'));
  const std::string script_file = dir + "/script.txt";
  std::ofstream(script_file) << script;
  std::map<int, std::string> parts = {
      {5, "5,-v:1.2.3-d:K710M-0:,size=900"},
      {11, "11,-v:1.4-0:,size=700"},
      {12, "12,-v:0.0.1-0:,file=" + testsupport::build_path("update/update")},
      {9, "9,-0:,file=" + script_file},
      {15, "15,-v:007-0:,size=5064,desc=2"},   // 64-byte image header + 5000 bytes
      {4, "4,-v:1.1-0:,size=10000,desc=2"},
      {13, "13,-v:1-0:,size=150000"},
      {1, "1,-v:1-0:,size=300000"},
      {2, "2,-v:1-0:,size=200000"},
      {6, "6,-v:3.0-0:,size=700"},
  };
  // An entry in replace overrides the default part with the same id; an empty spec is skipped
  // below, which drops that part.
  for (const auto &[id, spec] : replace) parts[id] = spec;
  std::vector<std::string> args;
  // Parts are passed to the builder in ascending id order, because std::map orders them by id and
  // not by their listing order above.
  for (const auto &[id, spec] : parts) {
    if (!spec.empty()) args.insert(args.end(), {"--part", spec});
  }
  args.insert(args.end(), {"--ext", "--total", "18"});
  return make_container(out, args);
}

std::vector<std::string> flash_journal(const testsupport::TempRoot &root) {
  std::vector<std::string> lines;
  // A missing journal opens as a failed stream, so the result is empty.
  std::ifstream f(root / "flashsim/journal");
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// Returns -1 when the child did not exit normally, for example when it was killed by a signal.
int exit_code(const testsupport::ChildResult &r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

std::vector<uint8_t> file_bytes(const std::string &path, long offset, long n) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (offset > static_cast<long>(v.size())) return {};
  // A negative n means up to the end of the file, and the range is clamped to the file size; for
  // example, a 100-byte file with offset 90 and n 20 gives 10 bytes.
  const long end = n < 0 ? static_cast<long>(v.size()) : std::min<long>(offset + n, static_cast<long>(v.size()));
  return std::vector<uint8_t>(v.begin() + offset, v.begin() + end);
}

}  // namespace updatetest
