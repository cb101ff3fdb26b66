#include "lexmint/tokenizer.hpp"

#include <algorithm>
#include <new>

#include "vantro/base/try.hpp"

namespace lexmint {

namespace {

// Keeps exceptions inside the tokenizer's operations.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  return vantro::base::guard(
      [](const vantro::base::Failure& failure) {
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

ModelVocab Tokenizer::model_vocab() const {
  return ModelVocab{[this](const std::string& s) { return model_.token_to_id(s); }, model_.get_vocab_size()};
}

Result<Encoding> Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id,
                                            OffsetType offset_type) const {
  return guarded([&]() -> Result<Encoding> {
    if (!unicode::is_valid_utf8(text)) {
      return make_error(ErrorKind::Tokenizer, "Input text is not valid UTF-8; pass the text as UTF-8");
    }
    VANTRO_TRY_ASSIGN(auto pretokenized,
                      added_vocabulary_.split_and_normalize(normalizer_ ? &*normalizer_ : nullptr, text));
    if (pre_tokenizer_) {
      VANTRO_TRY(pre_tokenizer_->pre_tokenize(pretokenized));
    }
    VANTRO_TRY(pretokenized.tokenize([this](std::string_view piece) { return model_.tokenize(piece); }));
    return std::move(pretokenized).into_encoding(std::nullopt, type_id, offset_type);
  });
}

Result<Encoding> Tokenizer::finish_encoding(Encoding encoding, std::optional<Encoding> pair,
                                            bool with_special_tokens) const {
  return guarded([&]() -> Result<Encoding> {
    if (truncation_) {
      const std::size_t count = post_processor_ ? post_processor_->added_tokens(pair.has_value()) : 0;
      auto params = truncation_budget(*truncation_, with_special_tokens ? count : 0);
      if (!params) return std::unexpected(params.error().to_error());
      VANTRO_TRY_ASSIGN(auto cut, truncate_encodings(std::move(encoding), std::move(pair), *params));
      encoding = std::move(cut.first);
      pair = std::move(cut.second);
    }
    Encoding final_encoding;
    if (post_processor_) {
      VANTRO_TRY_ASSIGN(auto processed,
                        post_processor_->process(std::move(encoding), std::move(pair), with_special_tokens));
      final_encoding = std::move(processed);
    } else {
      std::vector<Encoding> list;
      list.push_back(std::move(encoding));
      if (pair) list.push_back(std::move(*pair));
      auto processed = default_process_encodings(std::move(list), with_special_tokens);
      if (processed.size() != 1) {
        return make_error(ErrorKind::Tokenizer, "We haven't reduced the encodings like we should have");
      }
      final_encoding = std::move(processed[0]);
    }
    if (padding_) {
      std::vector<Encoding> batch;
      batch.push_back(std::move(final_encoding));
      VANTRO_TRY(pad_encodings(batch, *padding_));
      final_encoding = std::move(batch[0]);
    }
    return final_encoding;
  });
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool with_special_tokens) const {
  auto encoding = encode_sequence(text, 0, OffsetType::Byte);
  if (!encoding) return encoding;
  return finish_encoding(std::move(*encoding), std::nullopt, with_special_tokens);
}

std::optional<std::string> Tokenizer::id_to_token(TokenId id) const {
  if (auto content = added_vocabulary_.added_token_content(id)) return content;
  return model_.id_to_token(id);
}

std::optional<TokenId> Tokenizer::token_to_id(std::string_view token) const {
  return added_vocabulary_.token_to_id(std::string(token), model_vocab());
}

Result<std::string> Tokenizer::decode(std::span<const TokenId> ids, bool skip_special) const {
  return guarded([&]() -> Result<std::string> {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (TokenId id : ids) {
      auto token = id_to_token(id);
      if (!token) continue;
      if (skip_special && added_vocabulary_.is_special(*token)) continue;
      tokens.push_back(std::move(*token));
    }
    std::string out;
    if (decoder_) {
      VANTRO_TRY_ASSIGN(auto decoded, decoder_->decode_chain(std::move(tokens)));
      for (const auto& piece : decoded) out += piece;
      return out;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += ' ';
      out += tokens[i];
    }
    return out;
  });
}

Vocab Tokenizer::get_vocab(bool with_added_tokens) const {
  Vocab vocab = model_.get_vocab();
  if (with_added_tokens && added_vocabulary_.len() > 0) {
    vocab.reserve(vocab.size() + added_vocabulary_.len());
    for (const auto& [content, id] : added_vocabulary_.content_to_id()) vocab.insert_or_assign(content, id);
  }
  return vocab;
}

std::size_t Tokenizer::get_vocab_size(bool with_added_tokens) const {
  if (!with_added_tokens) return model_.get_vocab_size();
  return get_vocab(true).size();
}

Result<std::size_t> Tokenizer::add_tokens(const std::vector<AddedToken>& tokens) {
  return guarded([&]() -> Result<std::size_t> {
    return added_vocabulary_.add_tokens(tokens, model_vocab(), normalizer_ ? &*normalizer_ : nullptr);
  });
}

Result<std::vector<TokenId>> encode_text(const Tokenizer& tokenizer, std::string_view text, bool with_special_tokens) {
  return guarded([&]() -> Result<std::vector<TokenId>> {
    VANTRO_TRY_ASSIGN(auto encoding, tokenizer.encode(text, with_special_tokens));
    return std::vector<TokenId>(encoding.ids().begin(), encoding.ids().end());
  });
}

Result<std::vector<TokenId>> encode_prompt(const Tokenizer& tokenizer, std::string_view text) {
  auto with = encode_text(tokenizer, text, true);
  if (!with || with->size() < 2 || (*with)[0] != (*with)[1]) return with;
  auto without = encode_text(tokenizer, text, false);
  if (!without) return without;
  // Only the case where the special ids are exactly one leading id in front of the text's own
  // encoding: a trailing special token is never dropped.
  const bool duplicated_lead = !without->empty() && (*without)[0] == (*with)[0] &&
                               with->size() == without->size() + 1 &&
                               std::equal(with->begin() + 1, with->end(), without->begin());
  return duplicated_lead ? without : with;
}

Result<std::string> decode_token_ids(const Tokenizer& tokenizer, std::span<const TokenId> ids) {
  return tokenizer.decode(ids, true);
}

}  // namespace lexmint
