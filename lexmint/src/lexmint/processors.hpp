// Post-processors: mark sequences, set type ids, add special tokens and join an input pair into
// one encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

class PostProcessorWrapper;

namespace processors {

// A special token's text and id.
using TokenWithId = std::pair<std::string, TokenId>;

struct RobertaProcessing {
  TokenWithId sep;
  TokenWithId cls;
  bool trim_offsets;
  bool add_prefix_space;

  bool operator==(const RobertaProcessing&) const = default;
};

struct BertProcessing {
  TokenWithId sep;
  TokenWithId cls;

  bool operator==(const BertProcessing&) const = default;
};

enum class SequenceId { A, B };

struct Piece {
  struct Sequence {
    SequenceId id;
    std::uint32_t type_id;
    bool operator==(const Sequence&) const = default;
  };
  struct SpecialToken {
    std::string id;
    std::uint32_t type_id;
    bool operator==(const SpecialToken&) const = default;
  };
  std::variant<Sequence, SpecialToken> value;

  bool operator==(const Piece&) const = default;
};
using Template = std::vector<Piece>;

// One special token name standing for one or more ids.
struct SpecialToken {
  std::string id;
  std::vector<TokenId> ids;
  std::vector<std::string> tokens;

  bool operator==(const SpecialToken&) const = default;
};
using SpecialTokens = std::map<std::string, SpecialToken>;

struct TemplateProcessingDeserializer {
  Template single;
  Template pair;
  SpecialTokens special_tokens;
};

class TemplateProcessing {
 public:
  // Refuses templates that could not be applied: a special token name missing from
  // special_tokens, a special token whose ids and tokens differ in number, or `B` in the single
  // template.
  static Result<TemplateProcessing> from_deserializer(TemplateProcessingDeserializer d);

  const Template& single() const { return single_; }
  const Template& pair() const { return pair_; }
  const SpecialTokens& special_tokens() const { return special_tokens_; }
  std::size_t added_single() const { return added_single_; }
  std::size_t added_pair() const { return added_pair_; }

  Result<std::vector<Encoding>> process_encodings(std::vector<Encoding> encodings, bool with_special_tokens) const;

  bool operator==(const TemplateProcessing&) const = default;

 private:
  TemplateProcessing() = default;
  Template single_;
  Template pair_;
  SpecialTokens special_tokens_;
  std::size_t added_single_ = 0;
  std::size_t added_pair_ = 0;
};

struct Sequence {
  std::vector<PostProcessorWrapper> processors;

  bool operator==(const Sequence&) const;
};

}  // namespace processors

class PostProcessorWrapper {
 public:
  using Kind = std::variant<processors::RobertaProcessing, processors::BertProcessing, ByteLevel,
                            processors::TemplateProcessing, processors::Sequence>;

  PostProcessorWrapper(processors::RobertaProcessing p) : kind_(std::move(p)) {}
  PostProcessorWrapper(processors::BertProcessing p) : kind_(std::move(p)) {}
  PostProcessorWrapper(ByteLevel p) : kind_(std::move(p)) {}
  PostProcessorWrapper(processors::TemplateProcessing p) : kind_(std::move(p)) {}
  PostProcessorWrapper(processors::Sequence p) : kind_(std::move(p)) {}

  // Number of tokens added with special tokens on.
  std::size_t added_tokens(bool is_pair) const;
  Result<std::vector<Encoding>> process_encodings(std::vector<Encoding> encodings, bool with_special_tokens) const;
  // Marks the sequences, processes them and joins the result into one encoding.
  Result<Encoding> process(Encoding first, std::optional<Encoding> second, bool with_special_tokens) const;

  const Kind& kind() const { return kind_; }
  bool operator==(const PostProcessorWrapper&) const = default;

 private:
  Kind kind_;
};

// Processing without a post-processor: one encoding unchanged, several merged into one.
std::vector<Encoding> default_process_encodings(std::vector<Encoding> encodings, bool with_special_tokens);

}  // namespace lexmint
