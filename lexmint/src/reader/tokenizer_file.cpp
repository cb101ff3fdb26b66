/*
 * Turns tokenizer JSON, given as text or as a file path, into a `Tokenizer`. Input is checked
 * first: it must be valid UTF-8, and a file must also be readable, not a directory, and pass the
 * byte-order-mark check. Parsing then goes through `read_tokenizer_parts`, after which `assemble`
 * builds the tokenizer from the model, sets each optional part and registers the added tokens
 * last. Out-of-memory, exception and unknown failures inside `guard` become plain `ReadError`
 * messages. Errors from files get the path added in front of the message.
 */
#include "lexmint/reader/tokenizer_file.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "lexmint/unicode.hpp"
#include "reader/root.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/byte_order_mark.hpp"

namespace lexmint::reader {
namespace {

// This is the diagnostics target under which id mismatches are reported, and it is checked before
// any lookup is done.
constexpr std::string_view kSerializationTarget = "lexmint::tokenizer::serialization";

std::expected<Tokenizer, ReadError> assemble(TokenizerParts parts) {
  // `read_tokenizer_parts` sets the model on every success, so dereferencing it here is sound.
  Tokenizer tokenizer(std::move(*parts.model));
  tokenizer.set_normalizer(std::move(parts.normalizer));
  tokenizer.set_pre_tokenizer(std::move(parts.pre_tokenizer));
  tokenizer.set_post_processor(std::move(parts.post_processor));
  tokenizer.set_decoder(std::move(parts.decoder));
  tokenizer.set_truncation(std::move(parts.truncation));
  tokenizer.set_padding(std::move(parts.padding));

  // Declared ids are only compared with the model's; registration chooses the ids.
  std::vector<AddedToken> tokens;
  tokens.reserve(parts.added_tokens.size());
  for (auto& entry : parts.added_tokens) {
    // The model lookup happens only when warnings are enabled for this target. Otherwise the
    // declared ids are never examined.
    if (vantro::diag::enabled(vantro::diag::Level::Warn, kSerializationTarget)) {
      auto known = tokenizer.model().token_to_id(entry.token.content);
      // For example, if `<s>` is declared with id 5 but the model maps it to 0, a warning is
      // issued. The token is still passed on, and `add_tokens` chooses the id it finally gets.
      if (known && *known != entry.id)
        vantro::diag::warn(kSerializationTarget,
                           fmt::format("Warning: Token '{}' was expected to have ID '{}' but was given ID '{}'",
                                       entry.token.content, entry.id, *known));
    }
    tokens.push_back(std::move(entry.token));
  }
  // The added-vocabulary error is turned into a plain, unplaced read error through its display
  // text.
  if (auto added = tokenizer.add_tokens(tokens); !added) return std::unexpected(ReadError::plain(added.error().display()));
  return tokenizer;
}

// Reads a text already known to be UTF-8.
std::expected<Tokenizer, ReadError> read_utf8_text(std::string_view text) {
  // An unknown failure kind falls through to the general message after the switch.
  auto on_failure = [](const vantro::base::Failure& f) {
    switch (f.kind) {
      case vantro::base::Failure::Kind::OutOfMemory:
        return std::unexpected(ReadError::plain("out of memory while reading the tokenizer file"));
      case vantro::base::Failure::Kind::Exception:
        return std::unexpected(ReadError::plain(fmt::format("failed to read the tokenizer file: {}", f.what)));
      case vantro::base::Failure::Kind::Unknown: break;
    }
    return std::unexpected(ReadError::plain("failed to read the tokenizer file"));
  };
  return vantro::base::guard(on_failure, [&]() -> std::expected<Tokenizer, ReadError> {
    VANTRO_TRY_ASSIGN(TokenizerParts parts, read_tokenizer_parts(text));
    return assemble(std::move(parts));
  });
}

}  // namespace

std::expected<Tokenizer, ReadError> read_tokenizer_json(std::string_view text) {
  // Strings are taken from the text as they stand, so it must be UTF-8 throughout.
  if (!unicode::is_valid_utf8(text))
    return std::unexpected(ReadError::plain("the tokenizer file is not valid UTF-8 text; it must be UTF-8 encoded JSON"));
  return read_utf8_text(text);
}

std::expected<Tokenizer, ReadError> read_tokenizer_file(const std::filesystem::path& path) {
  auto on_failure = [](const vantro::base::Failure&) {
    return std::unexpected(ReadError::plain("cannot read the tokenizer file: out of memory or an input/output failure"));
  };
  return vantro::base::guard(on_failure, [&]() -> std::expected<Tokenizer, ReadError> {
    std::string text;
    {
      std::error_code dir_ec;
      // The error-code overload does not throw. If the check itself fails, it reports false, and
      // `read_file_bytes` then reports the problem.
      if (std::filesystem::is_directory(path, dir_ec))
        return std::unexpected(ReadError::plain(
            fmt::format("cannot read {}: it is a directory; give the path of the tokenizer.json file", path.string())));
      auto bytes = vantro::base::read_file_bytes(path);
      // `EIO` gets its own message. Every other errno is described with `strerror` and a hint to
      // check that the file exists and is readable.
      if (!bytes && bytes.error().value() == EIO)
        return std::unexpected(ReadError::plain(fmt::format("cannot read {}: input/output error", path.string())));
      if (!bytes) {
        return std::unexpected(ReadError::plain(fmt::format("cannot open {}: {}; check that the file exists and is readable",
                                                            path.string(), std::strerror(bytes.error().value()))));
      }
      text = std::move(*bytes);
    }
    // The UTF-8 check comes before the byte-order-mark check, so only a mark that is valid UTF-8
    // reaches `byte_order_mark_refusal`.
    if (!unicode::is_valid_utf8(text))
      return std::unexpected(ReadError::plain(
          fmt::format("{} is not valid UTF-8 text; a tokenizer file must be UTF-8 encoded JSON", path.string())));
    if (auto refusal = vantro::document::byte_order_mark_refusal(text, path.string())) {
      return std::unexpected(ReadError::plain(std::move(*refusal)));
    }
    auto tokenizer = read_utf8_text(text);
    // Only the message is rewritten. For example, "Model missing." read from `tok.json` becomes
    // "tok.json: Model missing."
    if (!tokenizer) tokenizer.error().message = fmt::format("{}: {}", path.string(), tokenizer.error().message);
    return tokenizer;
  });
}

// The reader text of the error is prefixed with "Tokenizer error: ".
std::string tokenizer_error_text(const ReadError& error) { return "Tokenizer error: " + error.reader_text(); }

}  // namespace lexmint::reader
