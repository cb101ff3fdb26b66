// A word-level tokenizer over the words "w0" … "w{size-1}", some of them replaced by whole texts
// (such as tool-call envelopes), for tests that decode fixed ids into chosen text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"
#include "test_files.hpp"

namespace vantro::engine::test_files {

// `words` holds JSON-escaped texts by id.
inline std::shared_ptr<const lexmint::Tokenizer> word_tokenizer(int size, const std::map<int, std::string>& words) {
  std::string vocab;
  for (int i = 0; i < size; ++i) {
    auto word = words.find(i);
    vocab += fmt::format("{}\"{}\": {}", vocab.empty() ? "" : ", ",
                         word == words.end() ? fmt::format("w{}", i) : word->second, i);
  }
  const auto path = std::filesystem::temp_directory_path() / fmt::format("vantro-word-tokenizer-{}.json", ::getpid());
  write_file(path, fmt::format(R"({{"version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "normalizer": null, "pre_tokenizer": {{"type": "Whitespace"}}, "post_processor": null, "decoder": null,
    "model": {{"type": "WordLevel", "vocab": {{{}}}, "unk_token": "w0"}}}})",
                               vocab));
  auto tokenizer = lexmint::reader::read_tokenizer_file(path);
  std::filesystem::remove(path);
  if (!tokenizer) {
    ADD_FAILURE() << "the word tokenizer does not read";
    return nullptr;
  }
  return std::make_shared<const lexmint::Tokenizer>(std::move(*tokenizer));
}

}  // namespace vantro::engine::test_files
