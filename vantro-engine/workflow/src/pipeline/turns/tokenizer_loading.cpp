/*
 * Loads a tokenizer file and pairs it with its end-of-sequence ids, returning an ort tokenizer
 * error or an out-of-memory error when a step fails. The steps run in order: reject a path holding
 * a NUL byte, read the file, reject a tokenizer with no tokens at all, then resolve the EOS ids
 * from both the path and the loaded tokenizer.
 */
#include "pipeline/turns/tokenizer_loading.hpp"

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::engine::turns {

ort::Result<TokenizerWithEos> load_tokenizer_with_eos(const std::filesystem::path& tokenizer_path) {
  // Maps a base::Failure that guard hands over into an ort error, keeping out-of-memory apart from
  // every other kind, which becomes a tokenizer error carrying the failure text.
  const auto on_failure = [](const base::Failure& failure) {
    return std::unexpected(failure.kind == base::Failure::Kind::OutOfMemory
                               ? ort::OrtError::out_of_memory()
                               : ort::OrtError::tokenizer(fmt::format("cannot load the tokenizer: {}", failure.what)));
  };
  return base::guard(on_failure, [&]() -> ort::Result<TokenizerWithEos> {
    // The operating system stops a path at its first NUL byte, which would open another file.
    if (tokenizer_path.native().find('\0') != std::string::npos) {
      return std::unexpected(ort::OrtError::tokenizer(
          "the tokenizer path contains a NUL byte; give the path of the tokenizer.json file without one"));
    }
    auto tokenizer = lexmint::reader::read_tokenizer_file(tokenizer_path);
    // The reader's own error text becomes the tokenizer error, so the caller sees why parsing
    // failed.
    if (!tokenizer) return std::unexpected(ort::OrtError::tokenizer(tokenizer.error().reader_text()));
    // Such a tokenizer reads, but every text encodes to no ids.
    if (tokenizer->get_vocab_size(false) == 0 && tokenizer->get_vocab_size(true) == 0) {
      return std::unexpected(ort::OrtError::tokenizer(fmt::format(
          "{} has no tokens: its model vocabulary and its added tokens are both empty, so every text would encode "
          "to no ids; use the tokenizer.json that came with the model",
          tokenizer_path.string())));
    }
    // Resolving EOS needs the parsed tokenizer and the path, so it can only run after both checks
    // above; its error returns early.
    VANTRO_TRY_ASSIGN(auto eos, ort::resolve_eos_token_ids(tokenizer_path, *tokenizer));
    return TokenizerWithEos{std::move(*tokenizer), std::move(eos)};
  });
}

}  // namespace vantro::engine::turns
