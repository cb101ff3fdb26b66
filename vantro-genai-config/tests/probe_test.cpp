// The genai-import-probe utility on the fixture model directories, and validation of what it prints
// where metadata-probe offers --validate.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// status stays -1 when the command could not be started or did not exit normally.
struct Run {
  int status = -1;
  std::string out;
};

// Redirects stderr into the same pipe so out holds both streams. It reads to end of file in
// 4096-byte chunks and decodes pclose's wait status into the exit code.
Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

// No arguments is a usage error (64). A directory without genai_config.json exits 1 with exactly
// one message line.
TEST(GenAiImportProbe, UsageAndAbsentFile) {
  EXPECT_EQ(run(GENAI_IMPORT_PROBE).status, 64);
  auto empty = fs::path(testing::TempDir()) / "genai-probe-empty";
  fs::create_directories(empty);
  auto r = run(std::string(GENAI_IMPORT_PROBE) + " " + quoted(empty));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no genai_config.json in " + empty.string() + "\n");
}

// Each fixture must import under --strict with no dropped lines. Its output is then written to a
// file and checked by metadata-probe. Either tool lacking the needed feature skips the test
// instead of failing it.
TEST(GenAiImportProbe, FixturesImportStrictlyAndValidate) {
  for (const char* name : {"tiny-nokv", "tiny-kv"}) {
    auto dir = fs::path(VANTRO_FIXTURES_DIR) / name;
    auto r = run(std::string(GENAI_IMPORT_PROBE) + " " + quoted(dir) + " --strict");
    if (r.status == 2 && r.out.find("no decoder workflow author is available") != std::string::npos)
      GTEST_SKIP() << "the probe has no bare-decoder workflow author yet";
    ASSERT_EQ(r.status, 0) << name << ": " << r.out;
    ASSERT_EQ(r.out.find("dropped:"), std::string::npos) << r.out;
    auto doc = fs::path(testing::TempDir()) / (std::string(name) + "-imported.json");
    std::ofstream(doc) << r.out;
    // Validation runs where metadata-probe offers it (a usage error, 64, means it does not).
    auto v = run(std::string(METADATA_PROBE) + " --validate " + quoted(doc));
    if (v.status == 64) GTEST_SKIP() << "metadata-probe has no --validate yet";
    EXPECT_EQ(v.status, 0) << name << ": " << v.out;
  }
}
