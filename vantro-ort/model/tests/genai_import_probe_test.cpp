// The genai-import-probe utility on the fixture model directories, and validation of what it prints
// where metadata-probe offers --validate.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  std::string out;
};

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

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST(GenAiImportProbe, UsageAndAbsentFile) {
  EXPECT_EQ(run(GENAI_IMPORT_PROBE).status, 64);
  auto empty = fs::path(testing::TempDir()) / "genai-probe-empty";
  fs::create_directories(empty);
  auto r = run(std::string(GENAI_IMPORT_PROBE) + " " + quoted(empty));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no genai_config.json in " + empty.string() + "\n");
}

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

// The import sees the decoder graph's ports as the engine's does: the graph the config names, else
// the directory's one graph. A config that claims a third layer the graph lacks then lists only the
// graph's key/value ports; with no graph to choose, the name patterns are expanded.
TEST(GenAiImportProbe, PortsComeFromTheDecoderGraph) {
  const auto fixture = fs::path(VANTRO_FIXTURES_DIR) / "tiny-kv";
  std::string config;
  {
    std::ifstream in(fixture / "genai_config.json");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string layers = "\"num_hidden_layers\": 2";
  ASSERT_NE(config.find(layers), std::string::npos);
  config.replace(config.find(layers), layers.size(), "\"num_hidden_layers\": 3");
  struct Case {
    const char* name;
    std::vector<const char*> graphs;  // copies of the fixture's model.onnx
    bool third_layer;                 // the expanded patterns show a layer the graph does not have
  };
  const Case cases[] = {
      {"the graph the config names", {"model.onnx"}, false},
      {"the one graph, named otherwise", {"decoder-v2.onnx"}, false},
      {"two graphs, neither named", {"a.onnx", "b.onnx"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fs::path(testing::TempDir()) / "genai-probe-graph";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "genai_config.json") << config;
    for (const auto* graph : c.graphs) fs::copy_file(fixture / "model.onnx", dir / graph);
    const auto r = run(std::string(GENAI_IMPORT_PROBE) + " " + quoted(dir));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("past_key_values.1.key"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("past_key_values.2.key") != std::string::npos, c.third_layer) << r.out;
  }
}
