/*
 * Tests load_tokenizer_with_eos, which reads tokenizer.json and collects end-of-sequence ids from
 * the sibling files generation_config.json and tokenizer_config.json. Each case writes only the
 * files it needs into a fresh temporary directory, so a missing file exercises the loader's
 * fallback. The success cases check the collected id order; the failure cases check that tokenizer
 * problems come back as Tokenizer errors carrying the parser's own text, while a broken
 * configuration file keeps its own error kind. The last test shows that nothing is cached between
 * calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/turns/tokenizer_loading.hpp"

namespace {

namespace fs = std::filesystem;
using vantro::TokenId;
using vantro::engine::turns::load_tokenizer_with_eos;
using vantro::ort::OrtError;

// A three-token WordLevel vocabulary; "</s>" has id 1 and "<eot>" id 2, which lets the cases tell
// which source supplied each end-of-sequence id.
constexpr const char* kTokenizer =
    R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "</s>": 1, "<eot>": 2}, "unk_token": "a"}})";

// Owns a temporary directory that is removed with everything in it on destruction.
struct Dir {
  fs::path path;
  Dir() {
    // The process id plus the object's address keeps directories from concurrent test processes
    // and from successive cases apart.
    path = fs::temp_directory_path() / ("vantro-turns-tok-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  // Binary mode writes the text byte for byte, so "\r\n" and invalid UTF-8 such as "\xff" reach
  // the loader unchanged.
  void put(const char* name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
};

TEST(TokenizerLoading, EndOfSequenceIdsFromTheConfigurationFiles) {
  const struct {
    const char* name;
    std::string tokenizer;
    const char* generation;  // nullptr: no file
    const char* tokenizer_config;
    std::vector<TokenId> eos;
  } cases[] = {
      {"trailing white space loads", std::string(kTokenizer) + " \t\r\n", nullptr, nullptr, {1}},
      {"generation ids first, then the named token", kTokenizer, R"({"eos_token_id": [7, 1]})",
       R"({"eos_token": "<eot>"})", {7, 1, 2}},
      {"token given as content", kTokenizer, nullptr, R"({"eos_token": {"content": "<eot>"}})", {2}},
  };
  // A new Dir per case ensures configuration files from an earlier case are never seen.
  for (const auto& c : cases) {
    Dir d;
    d.put("tokenizer.json", c.tokenizer);
    if (c.generation) d.put("generation_config.json", c.generation);
    if (c.tokenizer_config) d.put("tokenizer_config.json", c.tokenizer_config);
    auto loaded = load_tokenizer_with_eos(d.path / "tokenizer.json");
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
    // With neither configuration file the result is {1}; with both, the generation ids [7, 1] come
    // first in their order and "<eot>" adds 2, even though 7 is not in the vocabulary.
    EXPECT_EQ(loaded->eos_token_ids, c.eos) << c.name;
    EXPECT_EQ(loaded->tokenizer.token_to_id("<eot>"), std::optional<TokenId>(2)) << c.name;
  }
}

TEST(TokenizerLoading, FailuresAreTokenizerErrorsWithTheirOwnText) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no file
    std::string contains;
  } cases[] = {
      {"second document after the first", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}} {})",
       ""},
      {"missing file", nullptr, "No such file or directory"},
      {"not UTF-8", "{\"model\": \"\xff\"}", "is not valid UTF-8 text"},
  };
  // An empty expected fragment is found in any message, so the trailing-document case checks only
  // the error kind and its display prefix.
  for (const auto& c : cases) {
    Dir d;
    if (c.file) d.put("tokenizer.json", c.file);
    auto loaded = load_tokenizer_with_eos(d.path / "tokenizer.json");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), OrtError::Kind::Tokenizer) << c.name;
    EXPECT_TRUE(loaded.error().display().starts_with("Tokenizer error: ")) << loaded.error().display();
    EXPECT_NE(loaded.error().message().find(c.contains), std::string::npos) << c.name << ": " << loaded.error().display();
  }
}

TEST(TokenizerLoading, NulBytePathIsRefusedInsteadOfTruncated) {
  Dir d;
  d.put("tokenizer.json", kTokenizer);
  // Without the check the OS would open ".../tokenizer.json" and ignore the rest.
  std::string p = (d.path / "tokenizer.json").string();
  // The embedded NUL stays inside std::string and std::filesystem::path, but any C string API
  // would stop at it.
  p.push_back('\0');
  p += "ignored";
  auto loaded = load_tokenizer_with_eos(fs::path(p));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), OrtError::Kind::Tokenizer);
  EXPECT_NE(loaded.error().message().find("NUL byte"), std::string::npos);
}

TEST(TokenizerLoading, BrokenConfigurationIsTheLoadersErrorUnchanged) {
  Dir d;
  d.put("tokenizer.json", kTokenizer);
  // Truncated JSON in generation_config.json must surface as InvalidArgument, not be repackaged as
  // a tokenizer error.
  d.put("generation_config.json", "{\"eos_token_id\": ");
  auto loaded = load_tokenizer_with_eos(d.path / "tokenizer.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), OrtError::Kind::InvalidArgument) << loaded.error().display();
}

TEST(TokenizerLoading, EachCallReadsTheFileAgain) {
  Dir d;
  d.put("tokenizer.json", kTokenizer);
  ASSERT_TRUE(load_tokenizer_with_eos(d.path / "tokenizer.json"));
  // Overwriting the file with invalid JSON makes the next load fail, so each call parses the file
  // again.
  d.put("tokenizer.json", "{");
  EXPECT_FALSE(load_tokenizer_with_eos(d.path / "tokenizer.json"));
}

}  // namespace
