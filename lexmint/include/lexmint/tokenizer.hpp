// The assembled tokenizer pipeline: text to Encoding and ids back to text. Built once, then
// shared read-only across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/added_token.hpp"
#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint {

// The pipeline's stages, defined in lexmint's private headers.
class AddedVocabulary;
class DecoderWrapper;
class ModelWrapper;
class PostProcessorWrapper;
struct NormalizerWrapper;
struct PaddingParams;
struct PreTokenizerWrapper;
struct TruncationParams;
enum class OffsetType;

class Tokenizer {
 public:
  explicit Tokenizer(ModelWrapper model);
  Tokenizer(const Tokenizer& other);
  Tokenizer(Tokenizer&& other) noexcept;
  Tokenizer& operator=(const Tokenizer& other);
  Tokenizer& operator=(Tokenizer&& other) noexcept;
  ~Tokenizer();

  void set_normalizer(std::optional<NormalizerWrapper> n);
  void set_pre_tokenizer(std::optional<PreTokenizerWrapper> p);
  void set_post_processor(std::optional<PostProcessorWrapper> p);
  void set_decoder(std::optional<DecoderWrapper> d);
  void set_truncation(std::optional<TruncationParams> t);
  void set_padding(std::optional<PaddingParams> p);

  const std::optional<NormalizerWrapper>& normalizer() const;
  const std::optional<PreTokenizerWrapper>& pre_tokenizer() const;
  const ModelWrapper& model() const;
  const std::optional<PostProcessorWrapper>& post_processor() const;
  const std::optional<DecoderWrapper>& decoder() const;
  const AddedVocabulary& added_vocabulary() const;
  const std::optional<TruncationParams>& truncation() const;
  const std::optional<PaddingParams>& padding() const;

  // One input, type id 0, byte offsets, then truncation, post-processing and padding.
  Result<Encoding> encode(std::string_view text, bool with_special_tokens) const;
  // Added-token extraction with normalization, pre-tokenization, model, assembly.
  Result<Encoding> encode_sequence(std::string_view text, std::uint32_t type_id, OffsetType offset_type) const;
  // Truncation, post-processing, padding.
  Result<Encoding> finish_encoding(Encoding encoding, std::optional<Encoding> pair, bool with_special_tokens) const;

  Result<std::string> decode(std::span<const TokenId> ids, bool skip_special) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  std::optional<TokenId> token_to_id(std::string_view token) const;
  Vocab get_vocab(bool with_added_tokens) const;
  std::size_t get_vocab_size(bool with_added_tokens) const;

  // Registers added tokens (before the tokenizer is shared); returns how many were taken.
  Result<std::size_t> add_tokens(const std::vector<AddedToken>& tokens);

 private:
  struct Stages;
  std::unique_ptr<Stages> stages_;
};

// Engine-facing operations. Failures carry the pipeline's display text as their message; the
// engine turns them into its tokenizer error kind.
Result<std::vector<TokenId>> encode_text(const Tokenizer& tokenizer, std::string_view text, bool with_special_tokens);
// Encodes with special tokens; when the result is the text's own encoding behind one duplicated
// leading id, the encoding without special tokens is returned instead.
Result<std::vector<TokenId>> encode_prompt(const Tokenizer& tokenizer, std::string_view text);
Result<std::string> decode_token_ids(const Tokenizer& tokenizer, std::span<const TokenId> ids);

}  // namespace lexmint
