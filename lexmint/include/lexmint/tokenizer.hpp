// The assembled tokenizer pipeline: text to Encoding and ids back to text. Built once, then
// shared read-only across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "lexmint/utils/padding.hpp"
#include "lexmint/utils/truncation.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint {

class Tokenizer {
 public:
  explicit Tokenizer(ModelWrapper model) : model_(std::move(model)) {}

  void set_normalizer(std::optional<NormalizerWrapper> n) { normalizer_ = std::move(n); }
  void set_pre_tokenizer(std::optional<PreTokenizerWrapper> p) { pre_tokenizer_ = std::move(p); }
  void set_post_processor(std::optional<PostProcessorWrapper> p) { post_processor_ = std::move(p); }
  void set_decoder(std::optional<DecoderWrapper> d) { decoder_ = std::move(d); }
  void set_truncation(std::optional<TruncationParams> t) { truncation_ = std::move(t); }
  void set_padding(std::optional<PaddingParams> p) { padding_ = std::move(p); }

  const std::optional<NormalizerWrapper>& normalizer() const { return normalizer_; }
  const std::optional<PreTokenizerWrapper>& pre_tokenizer() const { return pre_tokenizer_; }
  const ModelWrapper& model() const { return model_; }
  const std::optional<PostProcessorWrapper>& post_processor() const { return post_processor_; }
  const std::optional<DecoderWrapper>& decoder() const { return decoder_; }
  const AddedVocabulary& added_vocabulary() const { return added_vocabulary_; }
  const std::optional<TruncationParams>& truncation() const { return truncation_; }
  const std::optional<PaddingParams>& padding() const { return padding_; }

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
  ModelVocab model_vocab() const;

  std::optional<NormalizerWrapper> normalizer_;
  std::optional<PreTokenizerWrapper> pre_tokenizer_;
  ModelWrapper model_;
  std::optional<PostProcessorWrapper> post_processor_;
  std::optional<DecoderWrapper> decoder_;
  AddedVocabulary added_vocabulary_;
  std::optional<TruncationParams> truncation_;
  std::optional<PaddingParams> padding_;
};

// Engine-facing operations. Failures carry the pipeline's display text as their message; the
// engine turns them into its tokenizer error kind.
Result<std::vector<TokenId>> encode_text(const Tokenizer& tokenizer, std::string_view text, bool with_special_tokens);
// Encodes with special tokens; when the result is the text's own encoding behind one duplicated
// leading id, the encoding without special tokens is returned instead.
Result<std::vector<TokenId>> encode_prompt(const Tokenizer& tokenizer, std::string_view text);
Result<std::string> decode_token_ids(const Tokenizer& tokenizer, std::span<const TokenId> ids);

}  // namespace lexmint
