// Runs a fuzz target over files or folders of inputs without libFuzzer: the seed corpus and the
// saved crashes of every target, in CI. Folders are read with their sub-folders, in name order, and
// each input's file is named before it runs, so a failure points at its input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    if (!collect(path + "/" + n, files)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], &files)) return 2;
  }
  for (const std::string &path : files) {
    printf("input %s\n", path.c_str());
    fflush(stdout);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(v.data(), v.size());
  }
  printf("ran %zu inputs\n", files.size());
  return files.empty() ? 2 : 0;
}
