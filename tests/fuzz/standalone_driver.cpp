// Runs a fuzz target over files or folders of inputs, without libFuzzer (the seed corpus in CI).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(v.data(), v.size());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st{};
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR *d = opendir(argv[i]);
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        n += run_file(std::string(argv[i]) + "/" + e->d_name);
      }
      closedir(d);
    } else {
      n += run_file(argv[i]);
    }
  }
  printf("ran %d inputs\n", n);
  return n > 0 ? 0 : 2;
}
