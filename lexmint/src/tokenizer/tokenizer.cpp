/*
 * Runs the encode and decode pipelines for a Tokenizer whose stages live in one heap-allocated
 * Stages object. encode() calls encode_sequence to split off added tokens, normalize, pre-tokenize
 * and run the model. It then calls finish_encoding, which truncates, post-processes and pads.
 * Byte-level BPE setups asked for byte offsets take a direct route instead of the general one.
 * Each operation returning a Result runs inside guarded, directly or through the calls it makes,
 * so a thrown failure becomes an error.
 */
#include "lexmint/tokenizer.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/byte_level_route.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "lexmint/unicode.hpp"
#include "lexmint/utils/padding.hpp"
#include "lexmint/utils/truncation.hpp"
#include "lexmint/word_scanner.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

namespace {

// Keeps exceptions inside the tokenizer's operations.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  return vantro::base::guard(
      [](const vantro::base::Failure& failure) {
        // Running out of memory and exceptions each get their own error, and an unknown failure
        // falls through to the generic message.
        switch (failure.kind) {
          case vantro::base::Failure::Kind::OutOfMemory:
            return make_error(ErrorKind::OutOfMemory, "Out of memory while tokenizing");
          case vantro::base::Failure::Kind::Exception:
            return make_error(ErrorKind::Tokenizer, "Internal tokenizer failure: " + std::string(failure.what));
          case vantro::base::Failure::Kind::Unknown:
            break;
        }
        return make_error(ErrorKind::Tokenizer, "Internal tokenizer failure");
      },
      std::forward<F>(f));
}

}  // namespace

// Holds all pipeline state. Copying a Tokenizer duplicates it deeply, while a move hands over the
// pointer.
struct Tokenizer::Stages {
  explicit Stages(ModelWrapper m) : model(std::move(m)) {}

  std::optional<NormalizerWrapper> normalizer;
  std::optional<PreTokenizerWrapper> pre_tokenizer;
  ModelWrapper model;
  std::optional<PostProcessorWrapper> post_processor;
  std::optional<DecoderWrapper> decoder;
  AddedVocabulary added_vocabulary;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  // The lookup captures this, so the ModelVocab must not outlive these stages.
  ModelVocab model_vocab() const {
    return ModelVocab{[this](const std::string& s) { return model.token_to_id(s); }, model.get_vocab_size()};
  }
};

Tokenizer::Tokenizer(ModelWrapper model) : stages_(std::make_unique<Stages>(std::move(model))) {}
Tokenizer::Tokenizer(const Tokenizer& other) : stages_(std::make_unique<Stages>(*other.stages_)) {}
// A moved-from Tokenizer has a null stages_, so only assigning to it or destroying it is valid.
Tokenizer::Tokenizer(Tokenizer&& other) noexcept = default;
Tokenizer& Tokenizer::operator=(const Tokenizer& other) {
  if (this != &other) stages_ = std::make_unique<Stages>(*other.stages_);
  return *this;
}
Tokenizer& Tokenizer::operator=(Tokenizer&& other) noexcept = default;
Tokenizer::~Tokenizer() = default;

void Tokenizer::set_normalizer(std::optional<NormalizerWrapper> n) { stages_->normalizer = std::move(n); }
void Tokenizer::set_pre_tokenizer(std::optional<PreTokenizerWrapper> p) { stages_->pre_tokenizer = std::move(p); }
void Tokenizer::set_post_processor(std::optional<PostProcessorWrapper> p) { stages_->post_processor = std::move(p); }
void Tokenizer::set_decoder(std::optional<DecoderWrapper> d) { stages_->decoder = std::move(d); }
void Tokenizer::set_truncation(std::optional<TruncationParams> t) { stages_->truncation = std::move(t); }
void Tokenizer::set_padding(std::optional<PaddingParams> p) { stages_->padding = std::move(p); }

const std::optional<NormalizerWrapper>& Tokenizer::normalizer() const { return stages_->normalizer; }
const std::optional<PreTokenizerWrapper>& Tokenizer::pre_tokenizer() const { return stages_->pre_tokenizer; }
const ModelWrapper& Tokenizer::model() const { return stages_->model; }
const std::optional<PostProcessorWrapper>& Tokenizer::post_processor() const { return stages_->post_processor; }
const std::optional<DecoderWrapper>& Tokenizer::decoder() const { return stages_->decoder; }
const AddedVocabulary& Tokenizer::added_vocabulary() const { return stages_->added_vocabulary; }
const std::optional<TruncationParams>& Tokenizer::truncation() const { return stages_->truncation; }
const std::optional<PaddingParams>& Tokenizer::padding() const { return stages_->padding; }

Result<Encoding> Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id,
                                            OffsetType offset_type) const {
  return guarded([&]() -> Result<Encoding> {
    if (!unicode::is_valid_utf8(text)) {
      return make_error(ErrorKind::Tokenizer, "Input text is not valid UTF-8; pass the text as UTF-8");
    }
    // Byte-level BPE pipelines take a direct route with the same results.
    const models::BPE* bpe = nullptr;
    const models::ByteBpe* tables = nullptr;
    std::optional<bool> prefix_space;
    // The direct route needs byte offsets, a pre-tokenizer that byte_level_word_split recognizes
    // (its result is the prefix-space setting), a BPE model and that model's byte-level tables. If
    // any of these is missing, tables stays null.
    if (offset_type == OffsetType::Byte && stages_->pre_tokenizer && fast_paths_enabled()) {
      bpe = std::get_if<models::BPE>(&stages_->model.kind());
      prefix_space = byte_level_word_split(*stages_->pre_tokenizer);
      if (bpe != nullptr && prefix_space) tables = bpe->byte_level();
    }
    // The route keeps positions within a word (a prefix space included) in 32 bits.
    const auto fits = [](std::size_t bytes) { return bytes < std::numeric_limits<std::uint32_t>::max(); };
    if (!fits(text.size())) tables = nullptr;
    // With no normalizer the raw text goes straight to the route, together with the added
    // vocabulary.
    if (tables != nullptr && !stages_->normalizer) {
      return encode_byte_level_text(text, stages_->added_vocabulary, *bpe, *tables, *prefix_space, type_id);
    }
    VANTRO_TRY_ASSIGN(auto pretokenized,
                      stages_->added_vocabulary.split_and_normalize(stages_->normalizer ? &*stages_->normalizer : nullptr, text));
    // After normalization every split must still fit in 32 bits, or the whole text takes the
    // general path.
    if (tables != nullptr &&
        std::ranges::all_of(pretokenized.splits(), [&](const auto& s) { return fits(s.normalized.len()); })) {
      return encode_byte_level_words(std::move(pretokenized), *bpe, *tables, *prefix_space, type_id);
    }
    if (stages_->pre_tokenizer) {
      VANTRO_TRY(stages_->pre_tokenizer->pre_tokenize(pretokenized));
    }
    VANTRO_TRY(pretokenized.tokenize([this](std::string_view piece) { return stages_->model.tokenize(piece); }));
    // Passing no word index makes each token's word index the position of its split.
    return std::move(pretokenized).into_encoding(std::nullopt, type_id, offset_type);
  });
}

Result<Encoding> Tokenizer::finish_encoding(Encoding encoding, std::optional<Encoding> pair,
                                            bool with_special_tokens) const {
  return guarded([&]() -> Result<Encoding> {
    if (stages_->truncation) {
      // The special tokens the post-processor adds, for one or two sequences, are taken out of the
      // budget only when they will be added.
      const std::size_t count = stages_->post_processor ? stages_->post_processor->added_tokens(pair.has_value()) : 0;
      auto params = truncation_budget(*stages_->truncation, with_special_tokens ? count : 0);
      if (!params) return std::unexpected(params.error().to_error());
      VANTRO_TRY_ASSIGN(auto cut, truncate_encodings(std::move(encoding), std::move(pair), *params));
      encoding = std::move(cut.first);
      pair = std::move(cut.second);
    }
    Encoding final_encoding;
    if (stages_->post_processor) {
      VANTRO_TRY_ASSIGN(auto processed,
                        stages_->post_processor->process(std::move(encoding), std::move(pair), with_special_tokens));
      final_encoding = std::move(processed);
    } else {
      // Without a post-processor, the default processing must merge the one or two encodings into
      // one.
      std::vector<Encoding> list;
      list.push_back(std::move(encoding));
      if (pair) list.push_back(std::move(*pair));
      auto processed = default_process_encodings(std::move(list), with_special_tokens);
      if (processed.size() != 1) {
        return make_error(ErrorKind::Tokenizer, "We haven't reduced the encodings like we should have");
      }
      final_encoding = std::move(processed[0]);
    }
    // Padding runs on a batch of one, so only this encoding and the padding settings decide the
    // result.
    if (stages_->padding) {
      std::vector<Encoding> batch;
      batch.push_back(std::move(final_encoding));
      VANTRO_TRY(pad_encodings(batch, *stages_->padding));
      final_encoding = std::move(batch[0]);
    }
    return final_encoding;
  });
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool with_special_tokens) const {
  // Type id 0, byte offsets and no pair.
  auto encoding = encode_sequence(text, 0, OffsetType::Byte);
  if (!encoding) return encoding;
  return finish_encoding(std::move(*encoding), std::nullopt, with_special_tokens);
}

std::optional<std::string> Tokenizer::id_to_token(TokenId id) const {
  // Added tokens are looked up first, so their content wins over the model's token for the same
  // id.
  if (auto content = stages_->added_vocabulary.added_token_content(id)) return content;
  return stages_->model.id_to_token(id);
}

std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const {
  return stages_->added_vocabulary.token_to_id(std::string(token), stages_->model_vocab());
}

Result<std::string> Tokenizer::decode(std::span<const TokenId> ids, bool skip_special) const {
  return guarded([&]() -> Result<std::string> {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    // Ids with no token are skipped silently, and so are special tokens when skip_special is set.
    for (TokenId id : ids) {
      auto token = id_to_token(id);
      if (!token) continue;
      if (skip_special && stages_->added_vocabulary.is_special(*token)) continue;
      tokens.push_back(std::move(*token));
    }
    std::string out;
    if (stages_->decoder) {
      VANTRO_TRY_ASSIGN(auto decoded, stages_->decoder->decode_chain(std::move(tokens)));
      for (const auto& piece : decoded) out += piece;
      return out;
    }
    // Without a decoder, the tokens are joined by single spaces: {"a", "b"} gives "a b".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += ' ';
      out += tokens[i];
    }
    return out;
  });
}

Vocab Tokenizer::get_vocab(bool with_added_tokens) const {
  Vocab vocab = stages_->model.get_vocab();
  if (with_added_tokens && stages_->added_vocabulary.len() > 0) {
    vocab.reserve(vocab.size() + stages_->added_vocabulary.len());
    // An added token with the same content as a model token replaces that token's id.
    for (const auto& [content, id] : stages_->added_vocabulary.content_to_id()) vocab.insert_or_assign(content, id);
  }
  return vocab;
}

std::size_t Tokenizer::get_vocab_size(bool with_added_tokens) const {
  if (!with_added_tokens) return stages_->model.get_vocab_size();
  // Counts distinct contents after merging, so an added token already in the model is not counted
  // twice; the full map is rebuilt on every call.
  return get_vocab(true).size();
}

Result<std::size_t> Tokenizer::add_tokens(const std::vector<AddedToken>& tokens) {
  return guarded([&]() -> Result<std::size_t> {
    // The current normalizer is passed along with the model's vocabulary lookup and size.
    const NormalizerWrapper* normalizer = stages_->normalizer ? &*stages_->normalizer : nullptr;
    return stages_->added_vocabulary.add_tokens(tokens, stages_->model_vocab(), normalizer);
  });
}

Result<std::vector<TokenId>> encode_text(const Tokenizer& tokenizer, std::string_view text, bool with_special_tokens) {
  return guarded([&]() -> Result<std::vector<TokenId>> {
    VANTRO_TRY_ASSIGN(auto encoding, tokenizer.encode(text, with_special_tokens));
    // Only the ids are kept; offsets and the other fields are dropped.
    return std::vector<TokenId>(encoding.ids().begin(), encoding.ids().end());
  });
}

Result<std::vector<TokenId>> encode_prompt(const Tokenizer& tokenizer, std::string_view text) {
  auto with = encode_text(tokenizer, text, true);
  // Only an encoding whose first two ids are equal is examined further; an error or a shorter
  // result is returned as it is.
  if (!with || with->size() < 2 || (*with)[0] != (*with)[1]) return with;
  auto without = encode_text(tokenizer, text, false);
  if (!without) return without;
  // Only the case where the special ids are exactly one leading id in front of the text's own
  // encoding: a trailing special token is never dropped.
  const bool duplicated_lead = !without->empty() && (*without)[0] == (*with)[0] &&
                               with->size() == without->size() + 1 &&
                               std::equal(with->begin() + 1, with->end(), without->begin());
  // With [1, 1, 42, 43] and [1, 42, 43], the shorter list is returned. With [1, 1, 42, 2] and [1,
  // 42], the sizes differ by two, so the first list is kept.
  return duplicated_lead ? without : with;
}

Result<std::string> decode_token_ids(const Tokenizer& tokenizer, std::span<const TokenId> ids) {
  // Special tokens are always skipped.
  return tokenizer.decode(ids, true);
}

}  // namespace lexmint
