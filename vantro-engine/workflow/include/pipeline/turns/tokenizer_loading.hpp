// A model's tokenizer read from its `tokenizer.json`, with the end-of-sequence ids of the two
// configuration files beside it ("generation_config.json", "tokenizer_config.json").
#pragma once

#include <filesystem>
#include <vector>

#include "lexmint/tokenizer.hpp"
#include "vantro/base/token.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::engine::turns {

struct TokenizerWithEos {
  lexmint::Tokenizer tokenizer;
  std::vector<TokenId> eos_token_ids;
};

// Reads and parses the file on every call (nothing is cached). A read or parse failure, and a
// tokenizer without a single token, is the `Tokenizer` kind of `OrtError` carrying the failure's
// text; an end-of-sequence failure is returned as the package loader reports it.
ort::Result<TokenizerWithEos> load_tokenizer_with_eos(const std::filesystem::path& tokenizer_path);

}  // namespace vantro::engine::turns
