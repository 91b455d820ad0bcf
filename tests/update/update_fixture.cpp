#include "update/update_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace updatetest {

namespace {

void exec_argv(const std::vector<std::string> &argv) {
  std::vector<char *> a;
  for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  execvp(a[0], a.data());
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
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    int id = 0;
    PartLayout p;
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

LoaderSim::LoaderSim(const testsupport::TempRoot &root, const std::vector<std::string> &options) {
  mkdir((root / "dev").c_str(), 0755);
  save_ = root / "sim";
  mkdir(save_.c_str(), 0755);
  std::vector<std::string> argv{testsupport::build_path("sim/loadersim/loadersim"), "--root", root.path(), "--save", save_};
  argv.insert(argv.end(), options.begin(), options.end());
  prog_ = std::make_unique<testsupport::Program>(argv);
  EXPECT_TRUE(prog_->wait_for("listening", 5000)) << "loadersim did not start";
}

bool LoaderSim::expect(const std::string &text, int timeout_ms, std::string *line) {
  return prog_->wait_for(text, timeout_ms, line);
}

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
        for (const auto &e : env) putenv(strdup(e.c_str()));
        exec_argv(argv);
      },
      timeout_ms);
}

int exit_code(const testsupport::ChildResult &r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

std::vector<uint8_t> file_bytes(const std::string &path, long offset, long n) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (offset > static_cast<long>(v.size())) return {};
  const long end = n < 0 ? static_cast<long>(v.size()) : std::min<long>(offset + n, static_cast<long>(v.size()));
  return std::vector<uint8_t>(v.begin() + offset, v.begin() + end);
}

}  // namespace updatetest
