// Replays inputs through a fuzz target's checks: every fixture of a finding
// and every seed of the target's corpus. Each input runs in a child process,
// so that a broken check (which aborts) names its input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string().front() != '.')
        files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replayAll(const fs::path& dir) {
  for (const fs::path& file : inputsIn(dir)) {
    const std::string input = contents(file);
    testing_support::ChildResult r = testing_support::runChild([&input] {
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    });
    EXPECT_TRUE(r.exited() && r.exitCode() == 0) << file << " (wait status " << r.status << "):\n"
                                                 << r.err;
  }
}

TEST(REPLAY_SUITE, FindingsPassTheChecks) { replayAll(FIXTURES_DIR); }

TEST(REPLAY_SUITE, SeedCorpusPassesTheChecks) {
  ASSERT_FALSE(inputsIn(CORPUS_DIR).empty()) << CORPUS_DIR;
  replayAll(CORPUS_DIR);
}

}  // namespace
