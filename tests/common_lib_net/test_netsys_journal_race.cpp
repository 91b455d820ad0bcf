// The journal of the network changes emptied by one process while another makes it anew: the
// emptying takes away the journal's name only, never the new journal that the other process is
// writing. The moments are the test's own: unlink and rename are wrapped (the linker's --wrap), so
// that the emptying process stops right after it removed the journal's name, and the other one
// right before it renames its new journal over that name, each until the test lets it go on.
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/net/netsys_undo.h"
#include "support/sandbox.h"

namespace {

// A call held in the process that armed it: the path it acts on, and the pipes it tells the test
// on and waits on.
struct Hold {
  std::string path;
  int reached = -1;
  int go = -1;
};
Hold g_after_unlink;
Hold g_before_rename;

void wait_here(Hold *h) {
  const int saved = errno;
  char b = 1;
  if (write(h->reached, &b, 1) != 1 || read(h->go, &b, 1) != 1) _exit(3);
  h->path.clear();
  errno = saved;
}

}  // namespace

extern "C" int __real_unlink(const char *path);
extern "C" int __real_rename(const char *from, const char *to);

extern "C" int __wrap_unlink(const char *path) {
  const int r = __real_unlink(path);
  if (!g_after_unlink.path.empty() && g_after_unlink.path == path) wait_here(&g_after_unlink);
  return r;
}

extern "C" int __wrap_rename(const char *from, const char *to) {
  if (!g_before_rename.path.empty() && g_before_rename.path == to) wait_here(&g_before_rename);
  return __real_rename(from, to);
}

namespace {

// A process that runs fn with its call held (armed in it alone), and the test's ends of its pipes.
struct Held {
  pid_t pid = -1;
  int reached = -1;
  int go = -1;
};

Held start_held(Hold *hold, const std::string &path, int (*fn)()) {
  int reached[2];
  int go[2];
  Held h;
  if (pipe(reached) != 0 || pipe(go) != 0) return h;
  h.pid = fork();
  if (h.pid == 0) {
    *hold = Hold{path, reached[1], go[0]};
    _exit(fn());
  }
  close(reached[1]);
  close(go[0]);
  h.reached = reached[0];
  h.go = go[1];
  return h;
}

bool reached(const Held &h) {
  char b = 0;
  return read(h.reached, &b, 1) == 1;
}

int exit_after_go(const Held &h) {
  char b = 1;
  if (write(h.go, &b, 1) != 1) return -1;
  int status = 0;
  if (waitpid(h.pid, &status, 0) != h.pid) return -1;
  close(h.reached);
  close(h.go);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const netsys_undo::MountId kUnder{21, 0, 2049};
std::string g_root;

int empty_the_journal() {
  netsys_undo::note_mount_failed((g_root + "/home/www/csv").c_str(), kUnder);
  return 0;
}

int note_anew() { return netsys_undo::note_mount((g_root + "/home/www/pdf").c_str(), kUnder) == 0 ? 0 : 1; }

std::set<std::string> files_of(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

TEST(NetsysJournal, EmptiedWhileAnotherProcessMakesItAnewKeepsTheOthersNote) {
  const testsupport::TempRoot root;
  g_root = root.path();
  const std::string journal = root / "var/run/netsys.undo";
  ASSERT_EQ(netsys_undo::note_mount((root / "home/www/csv").c_str(), kUnder), 0);

  // The journal's last note taken out: the journal's name goes, and its process stops there.
  const Held emptier = start_held(&g_after_unlink, journal, empty_the_journal);
  ASSERT_TRUE(reached(emptier));
  ASSERT_EQ(access(journal.c_str(), F_OK), -1);
  // Another process notes: it makes the journal anew, and stops before its rename.
  const Held maker = start_held(&g_before_rename, journal, note_anew);
  ASSERT_TRUE(reached(maker));
  EXPECT_EQ(exit_after_go(emptier), 0);
  EXPECT_EQ(exit_after_go(maker), 0) << "its note written";
  EXPECT_EQ(testsupport::read_file(journal), "=mount\x1f" + (root / "home/www/pdf") + "\x1f" "21.0.2049\n");
  EXPECT_EQ(files_of(root / "var/run"), std::set<std::string>{"netsys.undo"}) << "no file of a writer left";
}

}  // namespace
