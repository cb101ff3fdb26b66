// Decoders: steps that turn the token strings of decoded ids back into text. Each step maps a
// list of strings to a list of strings so that steps can be chained.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/error.hpp"
#include "lexmint/metaspace.hpp"
#include "lexmint/replace.hpp"

namespace lexmint {

class DecoderWrapper;

namespace decoders {

using Tokens = std::vector<std::string>;

struct BPEDecoder {
  std::string suffix;
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const BPEDecoder&) const = default;
};

struct WordPiece {
  std::string prefix;
  bool cleanup;
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const WordPiece&) const = default;
};

struct CTC {
  std::string pad_token;
  std::string word_delimiter_token;
  bool cleanup;
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const CTC&) const = default;
};

struct Sequence {
  std::vector<DecoderWrapper> decoders;
  Result<Tokens> decode_chain(Tokens tokens) const;
};

struct Fuse {
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const Fuse&) const = default;
};

struct Strip {
  char32_t content;
  std::size_t start;
  std::size_t stop;
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const Strip&) const = default;
};

struct ByteFallback {
  Tokens decode_chain(Tokens tokens) const;
  bool operator==(const ByteFallback&) const = default;
};

// Replaces every non-overlapping occurrence of `from` in `text`, left to right, by `to`. An empty
// `from` matches at every character boundary.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to);
// The punctuation and contraction cleanup shared by WordPiece and CTC.
std::string cleanup_text(std::string_view text);

}  // namespace decoders

class DecoderWrapper {
 public:
  using Kind = std::variant<decoders::BPEDecoder, ByteLevel, decoders::WordPiece, Metaspace, decoders::CTC,
                            decoders::Sequence, Replace, decoders::Fuse, decoders::Strip, decoders::ByteFallback>;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  DecoderWrapper(T&& decoder) : kind_(std::forward<T>(decoder)) {}

  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const;

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace lexmint
