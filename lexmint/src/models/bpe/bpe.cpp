#include "lexmint/models/bpe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <queue>
#include <random>

#include "lexmint/models/byte_bpe.hpp"
#include "models/byte_piece.hpp"
#include "models/vocab_lookup.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/utf8.hpp"

namespace lexmint::models {

std::string BpeError::display() const {
  switch (kind) {
    case Kind::BadMerges:
      return fmt::format("Merges text file invalid at line {}", line);
    case Kind::MergeTokenOutOfVocabulary:
      return fmt::format("Token `{}` out of vocabulary", token);
    case Kind::UnkTokenOutOfVocabulary:
      return fmt::format("Unk token `{}` not found in the vocabulary", token);
    case Kind::InvalidDropout:
      return "Dropout should be between 0 and 1, inclusive";
  }
  return {};
}

Error BpeError::to_error() const {
  switch (kind) {
    case Kind::BadMerges:
      return Error{ErrorKind::BadMerges, display(), std::to_string(line)};
    case Kind::MergeTokenOutOfVocabulary:
      return Error{ErrorKind::MergeTokenOutOfVocabulary, display(), vantro::display::quoted(token)};
    case Kind::UnkTokenOutOfVocabulary:
      return Error{ErrorKind::UnkTokenOutOfVocabulary, display(), vantro::display::quoted(token)};
    case Kind::InvalidDropout:
      break;
  }
  return Error{ErrorKind::InvalidDropout, display(), {}};
}

std::string BpeError::debug() const { return to_error().debug(); }

// ---------------------------------------------------------------------------------------------
// Word

void Word::add(TokenId c, std::size_t len) {
  const auto index = static_cast<std::ptrdiff_t>(symbols_.size());
  if (!symbols_.empty()) symbols_.back().next = index;
  symbols_.push_back(Symbol{c, index - 1, -1, end_, len});
  end_ += len;
}

namespace {

struct MergeCandidate {
  std::size_t pos;
  std::uint32_t rank;
  TokenId new_id;
};

// Orders the heap so that the lowest rank, then the lowest position, comes out first.
struct CandidateAfter {
  bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  }
};

// r in [0, 1) with 24-bit resolution from a generator private to the calling thread.
float dropout_draw() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<float>(gen() >> 8) * 0x1.0p-24f;
}

}  // namespace

void Word::merge_all(const MergeMap& merges, std::optional<float> dropout) {
  std::vector<MergeCandidate> storage;
  storage.reserve(symbols_.size() * 2);  // the first pairs plus about one new pair per merge
  std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, CandidateAfter> queue(CandidateAfter{},
                                                                                        std::move(storage));
  auto lookup = [&](TokenId a, TokenId b) -> const MergeValue* {
    auto it = merges.find(merge_key(a, b));
    return it == merges.end() ? nullptr : &it->second;
  };
  for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) {
    if (const MergeValue* m = lookup(symbols_[i].c, symbols_[i + 1].c)) queue.push({i, m->rank, m->new_id});
  }
  std::vector<MergeCandidate> skipped;
  const auto count = static_cast<std::ptrdiff_t>(symbols_.size());
  while (!queue.empty()) {
    MergeCandidate top = queue.top();
    queue.pop();
    if (dropout && dropout_draw() < *dropout) {
      skipped.push_back(top);
      continue;
    }
    for (const MergeCandidate& s : skipped) queue.push(s);
    skipped.clear();

    Symbol& left = symbols_[top.pos];
    if (left.len == 0 || left.next == -1) continue;
    const auto right_index = static_cast<std::size_t>(left.next);
    Symbol& right = symbols_[right_index];
    const MergeValue* m = lookup(left.c, right.c);
    if (m == nullptr || m->new_id != top.new_id) continue;

    left.c = top.new_id;
    left.len = right.start + right.len - left.start;
    left.next = right.next;
    right.len = 0;
    if (left.next >= 0 && left.next < count) symbols_[static_cast<std::size_t>(left.next)].prev =
        static_cast<std::ptrdiff_t>(top.pos);

    if (left.prev >= 0) {
      const Symbol& prev = symbols_[static_cast<std::size_t>(left.prev)];
      if (const MergeValue* pm = lookup(prev.c, left.c)) {
        queue.push({static_cast<std::size_t>(left.prev), pm->rank, pm->new_id});
      }
    }
    if (left.next >= 0 && left.next < count) {
      const Symbol& next = symbols_[static_cast<std::size_t>(left.next)];
      if (const MergeValue* nm = lookup(left.c, next.c)) queue.push({top.pos, nm->rank, nm->new_id});
    }
  }
  std::erase_if(symbols_, [](const Symbol& s) { return s.len == 0; });
}

// ---------------------------------------------------------------------------------------------
// Merges text

std::expected<Merges, BpeError> parse_merge_lines(const std::vector<std::string>& lines) {
  Merges merges;
  std::size_t number = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("#version")) continue;
    ++number;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
      return std::unexpected(BpeError{BpeError::Kind::BadMerges, number, {}});
    }
    merges.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return merges;
}

// ---------------------------------------------------------------------------------------------
// Builder

BpeBuilder& BpeBuilder::vocab_and_merges(Vocab vocab, Merges merges) {
  vocab_ = std::move(vocab);
  merges_ = std::move(merges);
  return *this;
}
BpeBuilder& BpeBuilder::dropout(float value) {
  dropout_ = value;
  return *this;
}
BpeBuilder& BpeBuilder::unk_token(std::string value) {
  unk_token_ = std::move(value);
  return *this;
}
BpeBuilder& BpeBuilder::continuing_subword_prefix(std::string value) {
  continuing_subword_prefix_ = std::move(value);
  return *this;
}
BpeBuilder& BpeBuilder::end_of_word_suffix(std::string value) {
  end_of_word_suffix_ = std::move(value);
  return *this;
}
BpeBuilder& BpeBuilder::fuse_unk(bool value) {
  fuse_unk_ = value;
  return *this;
}
BpeBuilder& BpeBuilder::byte_fallback(bool value) {
  byte_fallback_ = value;
  return *this;
}
BpeBuilder& BpeBuilder::ignore_merges(bool value) {
  ignore_merges_ = value;
  return *this;
}

std::expected<BPE, BpeError> BpeBuilder::build() {
  if (dropout_ && !(*dropout_ >= 0.0f && *dropout_ <= 1.0f)) {
    return std::unexpected(BpeError{BpeError::Kind::InvalidDropout, 0, {}});
  }
  BPE bpe;
  bpe.vocab_r_ = invert_vocab(vocab_);
  TokenId max_id = 0;
  for (const auto& [id, token] : bpe.vocab_r_) max_id = std::max(max_id, id);
  if (!bpe.vocab_r_.empty() && max_id / 2 <= bpe.vocab_r_.size()) {
    bpe.token_by_id_.resize(static_cast<std::size_t>(max_id) + 1);
    for (const auto& [id, token] : bpe.vocab_r_) bpe.token_by_id_[id] = token;
  }
  const std::size_t prefix_len = continuing_subword_prefix_ ? continuing_subword_prefix_->size() : 0;
  auto out_of_vocab = [](std::string token) {
    return std::unexpected(BpeError{BpeError::Kind::MergeTokenOutOfVocabulary, 0, std::move(token)});
  };
  bpe.merges_.reserve(merges_.size());
  for (std::size_t i = 0; i < merges_.size(); ++i) {
    const auto& [a, b] = merges_[i];
    auto ia = vocab_.find(a);
    if (ia == vocab_.end()) return out_of_vocab(a);
    auto ib = vocab_.find(b);
    if (ib == vocab_.end()) return out_of_vocab(b);
    // The right token loses the prefix's length; a right token too short for that, or one cut
    // inside a character, cannot form a merged text.
    if (b.size() < prefix_len ||
        (prefix_len < b.size() && vantro::utf8::is_continuation(static_cast<unsigned char>(b[prefix_len])))) {
      return out_of_vocab(b);
    }
    std::string merged = a + b.substr(prefix_len);
    auto im = vocab_.find(merged);
    if (im == vocab_.end()) return out_of_vocab(std::move(merged));
    bpe.merges_.insert_or_assign(merge_key(ia->second, ib->second),
                                 MergeValue{static_cast<std::uint32_t>(i), im->second});
  }
  bpe.vocab_ = std::move(vocab_);
  bpe.dropout_ = dropout_;
  bpe.unk_token_ = std::move(unk_token_);
  bpe.continuing_subword_prefix_ = std::move(continuing_subword_prefix_);
  bpe.end_of_word_suffix_ = std::move(end_of_word_suffix_);
  bpe.fuse_unk_ = fuse_unk_;
  bpe.byte_fallback_ = byte_fallback_;
  bpe.ignore_merges_ = ignore_merges_;
  return bpe;
}

// ---------------------------------------------------------------------------------------------
// Model

std::optional<TokenId> BPE::token_to_id(std::string_view token) const { return detail::find_id(vocab_, token); }
std::optional<std::string> BPE::id_to_token(TokenId id) const { return detail::find_token(vocab_r_, id); }
std::expected<Word, BpeError> BPE::merge_word(std::string_view piece) const {
  Word word(piece.size());
  std::optional<std::pair<TokenId, std::size_t>> unk;
  std::string affixed;
  std::vector<TokenId> byte_ids;
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t len = vantro::utf8::sequence_len_at(piece, i);
    std::string_view s = piece.substr(i, len);
    const bool prefixed = i > 0 && continuing_subword_prefix_;
    const bool suffixed = i + len == piece.size() && end_of_word_suffix_;
    if (prefixed || suffixed) {
      affixed.clear();
      if (prefixed) affixed += *continuing_subword_prefix_;
      affixed.append(s);
      if (suffixed) affixed += *end_of_word_suffix_;
      s = affixed;
    }
    i += len;

    if (auto it = vocab_.find(s); it != vocab_.end()) {
      if (unk) word.add(unk->first, unk->second), unk.reset();
      word.add(it->second, len);
      continue;
    }
    if (byte_fallback_) {
      byte_ids.clear();
      for (unsigned char b : s) {
        auto it = vocab_.find(detail::byte_piece(b));
        if (it == vocab_.end()) break;
        byte_ids.push_back(it->second);
      }
      if (byte_ids.size() == s.size()) {
        if (unk) word.add(unk->first, unk->second), unk.reset();
        for (TokenId id : byte_ids) word.add(id, 1);
        continue;
      }
    }
    if (unk_token_) {
      if (unk && fuse_unk_) {
        unk->second += len;
        continue;
      }
      auto it = vocab_.find(*unk_token_);
      if (it == vocab_.end()) {
        return std::unexpected(BpeError{BpeError::Kind::UnkTokenOutOfVocabulary, 0, *unk_token_});
      }
      if (unk) word.add(unk->first, unk->second);
      unk.emplace(it->second, len);
    } else {
      word.skip(len);  // no token for this character: later tokens keep their own bytes
    }
  }
  if (unk) word.add(unk->first, unk->second);
  word.merge_all(merges_, dropout_ && *dropout_ != 0.0f ? dropout_ : std::nullopt);
  return word;
}

struct BPE::ByteLevelSlot {
  std::once_flag once;
  std::unique_ptr<ByteBpe> tables;
};

BPE::BPE() : byte_level_(std::make_shared<ByteLevelSlot>()) {}

const ByteBpe* BPE::byte_level() const {
  std::call_once(byte_level_->once, [this] { byte_level_->tables = ByteBpe::build(*this); });
  return byte_level_->tables.get();
}

const std::string* BPE::token_text(TokenId id) const {
  if (!token_by_id_.empty()) return id < token_by_id_.size() ? &token_by_id_[id] : nullptr;
  auto it = vocab_r_.find(id);
  return it == vocab_r_.end() ? nullptr : &it->second;
}

std::vector<Token> BPE::word_to_tokens(const Word& word) const {
  std::vector<Token> tokens;
  tokens.reserve(word.symbols().size());
  for (const Symbol& s : word.symbols()) {
    const std::string* text = token_text(s.c);
    tokens.push_back(Token{s.c, text == nullptr ? std::string() : *text, {s.start, s.start + s.len}});
  }
  return tokens;
}

namespace {

// Byte-fallback symbols of a lookup text with prefix or suffix cover those bytes too, so their
// lengths can add up past the piece; offsets stay within the piece.
std::vector<Token> clamp_offsets(std::vector<Token> tokens, std::size_t piece_len) {
  if (!tokens.empty() && tokens.back().offsets.second > piece_len) {
    for (Token& t : tokens) {
      t.offsets = {std::min(t.offsets.first, piece_len), std::min(t.offsets.second, piece_len)};
    }
  }
  return tokens;
}

}  // namespace

Result<std::vector<Token>> BPE::tokenize(std::string_view piece) const {
  if (piece.empty()) return std::vector<Token>{};
  const bool use_dropout = dropout_ && *dropout_ != 0.0f;
  if (!use_dropout) {
    if (ignore_merges_) {
      if (auto it = vocab_.find(piece); it != vocab_.end()) {
        return std::vector<Token>{Token{it->second, std::string(piece), {0, piece.size()}}};
      }
    }
    std::vector<Token> tokens;
    if (cache_.visit(piece, [&](const Word& cached) { tokens = word_to_tokens(cached); })) {
      return clamp_offsets(std::move(tokens), piece.size());
    }
  }
  auto word = merge_word(piece);
  if (!word) return std::unexpected(word.error().to_error());
  if (!use_dropout && piece.size() < MAX_CACHED_INPUT_LEN) cache_.set(piece, *word);
  return clamp_offsets(word_to_tokens(*word), piece.size());
}

}  // namespace lexmint::models
