// Runs a fuzz target over files instead of under libFuzzer: every file of
// each directory named on the command line, in name order, once. The seed
// corpus and the inputs that once broke a target replay this way as
// ordinary tests. The first directory must hold at least one file; the
// others may be missing or empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MORE_DIRS...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(argv[i], error)) {
      if (item.is_regular_file() && item.path().filename().string().front() != '.') {
        files.push_back(item.path());
      }
    }
    std::sort(files.begin(), files.end());
    if (i == 1 && files.empty()) {
      std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
      return 1;
    }
    for (const fs::path& path : files) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
        return 1;
      }
      // The bytes in a buffer of their own size, so that a read past the
      // end shows under AddressSanitizer as it does under libFuzzer.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu inputs from %s\n", files.size(), argv[i]);
  }
  return 0;
}
