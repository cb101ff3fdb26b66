/*
 * Implements a unigram model. from_vocab validates the unknown id and fills a byte trie and a
 * piece-to-id map from the scored vocabulary. encode serves cached results or runs
 * encode_optimized, a best-path search over the text's characters that picks the highest total
 * score, then walks back from the end to cut the text into strings. tokenize turns those strings
 * into tokens with byte offsets, trying the vocabulary, then byte fallback, then the unknown id.
 * UnigramError gives each failure kind a message and a matching library Error.
 */
#include "lexmint/models/unigram.hpp"

#include <algorithm>
#include <limits>

#include "models/byte_piece.hpp"
#include "models/vocab_lookup.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/base/try.hpp"

namespace lexmint::models {

namespace {
constexpr double K_UNK_PENALTY = 10.0;
}

std::string UnigramError::display() const {
  switch (kind) {
    case Kind::EmptyVocabulary:
      return "The vocabulary is empty but at least <unk> is needed";
    case Kind::UnkIdNotInVocabulary:
      return "The `unk_id` is larger than vocabulary size";
    case Kind::MissingUnkId:
      return "Encountered an unknown token but `unk_id` is missing";
  }
  return {};
}

Error UnigramError::to_error() const {
  switch (kind) {
    case Kind::EmptyVocabulary:
      return Error{ErrorKind::EmptyVocabulary, display(), {}};
    case Kind::UnkIdNotInVocabulary:
      return Error{ErrorKind::UnkIdNotInVocabulary, display(), {}};
    case Kind::MissingUnkId:
      break;
  }
  return Error{ErrorKind::MissingUnkId, display(), {}};
}

std::string UnigramError::debug() const { return std::string(kind_name(to_error().kind)); }

// ---------------------------------------------------------------------------------------------
// Trie

Trie::Trie() : nodes_(1) {}

// Children are kept sorted by byte, because push inserts at the lower_bound position, so this
// lookup is a binary search.
std::optional<std::uint32_t> Trie::child(std::uint32_t node, unsigned char byte) const {
  const auto& children = nodes_[node].children;
  auto it = std::lower_bound(children.begin(), children.end(), byte,
                             [](const auto& entry, unsigned char b) { return entry.first < b; });
  if (it == children.end() || it->first != byte) return std::nullopt;
  return it->second;
}

void Trie::push(std::string_view piece) {
  std::uint32_t node = 0;
  for (unsigned char b : piece) {
    auto& children = nodes_[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), b,
                               [](const auto& entry, unsigned char x) { return entry.first < x; });
    if (it != children.end() && it->first == b) {
      node = it->second;
      continue;
    }
    const auto fresh = static_cast<std::uint32_t>(nodes_.size());
    children.insert(it, {b, fresh});
    nodes_.emplace_back();
    node = fresh;
  }
  // The node reached by the last byte marks a complete piece; an empty piece marks the root.
  nodes_[node].is_leaf = true;
}

// ---------------------------------------------------------------------------------------------
// Model

std::expected<Unigram, UnigramError> Unigram::from_vocab(std::vector<Piece> vocab, std::optional<std::size_t> unk_id,
                                                         bool byte_fallback) {
  // Emptiness and range are only checked when unk_id is given; without it an empty vocabulary is
  // accepted.
  if (unk_id) {
    if (vocab.empty()) return std::unexpected(UnigramError{UnigramError::Kind::EmptyVocabulary});
    if (*unk_id >= vocab.size()) return std::unexpected(UnigramError{UnigramError::Kind::UnkIdNotInVocabulary});
  }
  Unigram model;
  model.min_score_ = std::numeric_limits<double>::infinity();
  model.token_to_ids_.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const auto& [piece, score] = vocab[i];
    // A piece listed twice keeps the id of its last occurrence, while both share one trie path.
    model.token_to_ids_.insert_or_assign(piece, static_cast<TokenId>(i));
    model.trie_.push(piece);
    if (score < model.min_score_) model.min_score_ = score;
  }
  model.vocab_ = std::move(vocab);
  model.unk_id_ = unk_id;
  model.byte_fallback_ = byte_fallback;
  return model;
}

std::optional<TokenId> Unigram::token_to_id(std::string_view token) const {
  return detail::find_id(token_to_ids_, token);
}

std::optional<std::string> Unigram::id_to_token(TokenId id) const {
  if (id >= vocab_.size()) return std::nullopt;
  return vocab_[id].first;
}

Result<std::vector<std::string>> Unigram::encode(std::string_view text) const {
  if (text.empty()) return std::vector<std::string>{};
  if (auto cached = cache_.get(text)) return std::move(*cached);
  auto result = encode_optimized(text);
  // Only successful results for texts shorter than MAX_CACHED_INPUT_LEN are stored, so errors are
  // recomputed on every call.
  if (result && text.size() < MAX_CACHED_INPUT_LEN) cache_.set(text, *result);
  return result;
}

Result<std::vector<std::string>> Unigram::encode_optimized(std::string_view text) const {
  struct BestPathNode {
    std::optional<std::size_t> starts_at;
    std::size_t id = 0;
    double best_path_score = 0.0;
  };
  const std::size_t len = text.size();
  const double unk_score = min_score_ - K_UNK_PENALTY;
  std::vector<BestPathNode> best(len + 1);
  // Best path over byte positions that advance one UTF-8 character at a time: best[e] keeps the
  // highest-scoring path ending at e and where its last piece starts. With a(-1), b(-2) and
  // ab(-2.5), text "ab" sets best[1] = -1 and best[2] = -2.5 from s = 0; at s = 1, a plus b gives
  // -3 and loses, so ab wins.
  for (std::size_t s = 0; s < len;) {
    const std::size_t mblen = vantro::utf8::sequence_len_at(text, s);
    const double base = best[s].best_path_score;
    bool has_single = false;
    trie_.common_prefix_search(text, s, [&](std::size_t n) {
      const std::size_t e = s + n;
      const std::size_t id = token_to_ids_.find(text.substr(s, n))->second;
      const double candidate = base + vocab_[id].second;
      if (!best[e].starts_at || candidate > best[e].best_path_score) best[e] = {s, id, candidate};
      if (n == mblen) has_single = true;
    });
    // When no piece covers exactly this character, a one-character unknown edge scoring min_score_
    // - K_UNK_PENALTY keeps the next boundary reachable; a missing unk_id is an error only if that
    // edge would win.
    if (!has_single) {
      const std::size_t e = s + mblen;
      const double candidate = unk_score + base;
      if (!best[e].starts_at || candidate > best[e].best_path_score) {
        if (!unk_id_) return std::unexpected(UnigramError{UnigramError::Kind::MissingUnkId}.to_error());
        best[e] = {s, *unk_id_, candidate};
      }
    }
    s += mblen;
  }

  std::vector<std::string> results;
  std::vector<std::string_view> pending;  // unknown pieces, from the end backwards
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) joined.append(*it);
    results.push_back(std::move(joined));
    pending.clear();
  };
  // Walks starts_at back from the end; when fuse_unk_ is set, runs of consecutive unknown pieces
  // gather in pending and are joined in text order, and results is reversed at the end.
  for (std::size_t e = len; e > 0;) {
    const BestPathNode& node = best[e];
    const std::size_t s = *node.starts_at;
    const std::string_view piece = text.substr(s, e - s);
    if (fuse_unk_ && unk_id_ && node.id == *unk_id_) {
      pending.push_back(piece);
    } else {
      flush();
      results.emplace_back(piece);
    }
    e = s;
  }
  flush();
  std::reverse(results.begin(), results.end());
  return results;
}

Result<std::vector<Token>> Unigram::tokenize(std::string_view text) const {
  VANTRO_TRY_ASSIGN(auto strings, encode(text));
  std::vector<Token> tokens;
  tokens.reserve(strings.size());
  std::size_t offset = 0;
  // The strings concatenate back to the text, so a running byte offset gives each token its span.
  for (std::string& s : strings) {
    const std::size_t n = s.size();
    const Offsets offsets{offset, offset + n};
    offset += n;
    if (auto it = token_to_ids_.find(s); it != token_to_ids_.end()) {
      tokens.push_back(Token{it->second, std::move(s), offsets});
      continue;
    }
    // Byte fallback replaces the piece with one token per byte, each carrying the whole piece's
    // offsets; if any byte piece is missing, the piece falls through to unk_id.
    if (byte_fallback_) {
      std::vector<Token> bytes;
      bytes.reserve(n);
      for (unsigned char b : s) {
        std::string piece = detail::byte_piece(b);
        auto it = token_to_ids_.find(piece);
        if (it == token_to_ids_.end()) break;
        bytes.push_back(Token{it->second, std::move(piece), offsets});
      }
      if (bytes.size() == n) {
        std::move(bytes.begin(), bytes.end(), std::back_inserter(tokens));
        continue;
      }
    }
    if (!unk_id_) return std::unexpected(UnigramError{UnigramError::Kind::MissingUnkId}.to_error());
    tokens.push_back(Token{static_cast<TokenId>(*unk_id_), std::move(s), offsets});
  }
  return tokens;
}

}  // namespace lexmint::models
