/*
 * Builds and runs a byte-pair-encoding model. BpeBuilder gathers a vocabulary, an ordered merge
 * list and options; build() checks the dropout, makes an id-to-text table and turns each merge
 * into an entry of a MergeMap keyed by the two ids, holding its rank (list position) and the
 * merged token's id. tokenize() maps a piece to one symbol per character (vocabulary token, byte
 * fallback, unknown token or skipped bytes), then Word::merge_all applies the lowest-ranked
 * merges, optionally dropping some at random. Results without dropout are cached per piece, and
 * byte-level tables are built once, on first request.
 */
#include "lexmint/models/bpe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <cmath>
#include <mutex>
#include <queue>
#include <random>

#include "lexmint/models/byte_bpe.hpp"
#include "models/byte_piece.hpp"
#include "models/vocab_lookup.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/hash.hpp"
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

// The third field carries the line number or the quoted token; InvalidDropout has none, so it
// falls through to the return after the switch.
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

// Built from to_error(), so the debug text always matches the error kind and detail.
std::string BpeError::debug() const { return to_error().debug(); }

// ---------------------------------------------------------------------------------------------
// Word

void Word::add(TokenId c, std::size_t len) {
  // Symbols form a doubly linked list by index: the first gets prev -1 and each new one gets next
  // -1 until another follows.
  const auto index = static_cast<std::ptrdiff_t>(symbols_.size());
  if (!symbols_.empty()) symbols_.back().next = index;
  // The start is the running byte end, so offsets keep advancing past bytes passed over without a
  // symbol.
  symbols_.push_back(Symbol{c, index - 1, -1, end_, len});
  end_ += len;
}

namespace {

// pos is the index of the left symbol; new_id is kept so that a candidate whose pair has since
// changed can be recognised.
struct MergeCandidate {
  std::size_t pos;
  std::uint32_t rank;
  TokenId new_id;
};

// Orders the heap so that the lowest rank, then the lowest position, comes out first.
struct CandidateAfter {
  // std::priority_queue puts the greatest element on top, so "a after b" ordering yields rank 3 at
  // pos 5 before rank 3 at pos 7, and both before rank 4.
  bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  }
};

// r in [0, 1) with 24-bit resolution from a generator private to the calling thread.
float dropout_draw() {
  thread_local std::mt19937 gen{std::random_device{}()};
  // The top 24 of the generator's 32 bits times 2^-24 give k/2^24, at most 1 - 2^-24, each exactly
  // representable in a float.
  return static_cast<float>(gen() >> 8) * 0x1.0p-24f;
}

}  // namespace

void MergeMap::reserve(std::size_t n) {
  // Room for twice the entries, at least 16, in a power of two: n = 100 gives 256 slots. A table
  // already that large is left alone.
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, n * 2));
  if (want <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(want, Slot{0, {0, 0}});
  // For 256 slots the shift is 56, so the top 8 hash bits pick the start slot.
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(want));
  for (const Slot& slot : old) {
    // A stored key of 0 marks an empty slot.
    if (slot.key == 0) continue;
    std::size_t at = slot_of(slot.key);
    while (slots_[at].key != 0) at = (at + 1) & (want - 1);
    slots_[at] = slot;
  }
}

void MergeMap::insert_or_assign(std::uint64_t key, MergeValue value) {
  // Grows before the table would pass half full: 16 slots holding 8 entries call reserve(16),
  // which doubles to 32; an empty table calls reserve(1) and gets 16 slots.
  if ((size_ + 1) * 2 > slots_.size()) reserve(size_ + 1 > slots_.size() ? size_ + 1 : slots_.size());
  // Keys are stored plus one so that 0 stays free as the empty marker.
  const std::uint64_t stored = key + 1;
  std::size_t at = slot_of(stored);
  while (slots_[at].key != 0 && slots_[at].key != stored) at = (at + 1) & (slots_.size() - 1);
  // A key already present is overwritten in place without changing the count.
  if (slots_[at].key == 0) ++size_;
  slots_[at] = Slot{stored, value};
}

const MergeValue& MergeMap::at(std::uint64_t key) const {
  const MergeValue* v = find(key);
  if (v == nullptr) throw std::out_of_range("MergeMap::at");
  return *v;
}

void Word::merge_all(const MergeMap& merges, std::optional<float> dropout) {
  std::vector<MergeCandidate> storage;
  storage.reserve(symbols_.size() * 2);  // the first pairs plus about one new pair per merge
  std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, CandidateAfter> queue(CandidateAfter{},
                                                                                        std::move(storage));
  auto lookup = [&](TokenId a, TokenId b) -> const MergeValue* { return merges.find(merge_key(a, b)); };
  // Seeds the queue with every adjacent pair that has a merge.
  for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) {
    if (const MergeValue* m = lookup(symbols_[i].c, symbols_[i + 1].c)) queue.push({i, m->rank, m->new_id});
  }
  std::vector<MergeCandidate> skipped;
  const auto count = static_cast<std::ptrdiff_t>(symbols_.size());
  while (!queue.empty()) {
    MergeCandidate top = queue.top();
    queue.pop();
    // With dropout, each popped candidate is dropped with that probability and set aside.
    if (dropout && dropout_draw() < *dropout) {
      skipped.push_back(top);
      continue;
    }
    // Set-aside candidates go back in once a candidate passes the draw; if the queue runs empty
    // first, they are never applied.
    for (const MergeCandidate& s : skipped) queue.push(s);
    skipped.clear();

    Symbol& left = symbols_[top.pos];
    // A zero length means the symbol was already absorbed into its left neighbour; next -1 means
    // it is the last one and has no pair.
    if (left.len == 0 || left.next == -1) continue;
    const auto right_index = static_cast<std::size_t>(left.next);
    Symbol& right = symbols_[right_index];
    const MergeValue* m = lookup(left.c, right.c);
    // The pair may have changed since this candidate was pushed; only a candidate whose current
    // pair still merges to the same id is applied.
    if (m == nullptr || m->new_id != top.new_id) continue;

    left.c = top.new_id;
    // The merged symbol spans from the left start to the right end, including any bytes between
    // them.
    left.len = right.start + right.len - left.start;
    left.next = right.next;
    // The right symbol is unlinked and marked dead here, then removed at the end.
    right.len = 0;
    if (left.next >= 0 && left.next < count) symbols_[static_cast<std::size_t>(left.next)].prev =
        static_cast<std::ptrdiff_t>(top.pos);

    // The merged symbol forms new pairs with both neighbours. Example: a b c with (a,b) rank 0 and
    // (ab,c) rank 1 first gives ab c, pushes (ab,c) at pos 0, then gives abc.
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
  // Removes absorbed symbols so the list holds only live tokens.
  std::erase_if(symbols_, [](const Symbol& s) { return s.len == 0; });
}

// ---------------------------------------------------------------------------------------------
// Merges text

std::expected<Merges, BpeError> parse_merge_lines(const std::vector<std::string>& lines) {
  Merges merges;
  std::size_t number = 0;
  for (const std::string& line : lines) {
    // Version header lines are skipped and not counted in the reported line number.
    if (line.starts_with("#version")) continue;
    // The number counts only non-header lines, from 1.
    ++number;
    const std::size_t space = line.find(' ');
    // Each line needs exactly one space: "a b" gives ("a", "b"), while an empty line or "a b c"
    // fails with that line's number.
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
      return std::unexpected(BpeError{BpeError::Kind::BadMerges, number, {}});
    }
    merges.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return merges;
}

// ---------------------------------------------------------------------------------------------
// Builder

namespace {

// The vocabulary's ids by text for the builder's lookups: open addressing with the texts of up to
// 22 bytes in the slot, so that a lookup reads one slot.
class FlatIds {
 public:
  explicit FlatIds(const Vocab& vocab) {
    // At least twice the vocabulary size, so the table is never more than half full and probing
    // always reaches an empty slot.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, vocab.size() * 2));
    slots_.resize(size);
    shift_ = 64u - static_cast<unsigned>(std::countr_zero(size));
    // Hashes first, then the stores with the slots fetched a few entries ahead.
    std::vector<std::pair<std::uint64_t, const std::pair<const std::string, TokenId>*>> entries;
    entries.reserve(vocab.size());
    // Entries point into the vocabulary's own strings, so the vocabulary must outlive this table
    // and stay unchanged while it is used.
    for (const auto& entry : vocab) entries.emplace_back(hash(entry.first), &entry);
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Fetches the slot of the entry 16 places ahead while storing the current one.
      if (i + kAhead < entries.size()) prefetch(entries[i + kAhead].first);
      const std::uint64_t h = entries[i].first;
      const std::string& token = entries[i].second->first;
      const TokenId id = entries[i].second->second;
      std::size_t at = slot_of(h);
      while (slots_[at].used) at = (at + 1) & (size - 1);
      Slot& slot = slots_[at];
      slot.used = true;
      slot.hash = h;
      slot.id = id;
      // Texts of up to 22 bytes are copied into the slot; longer ones are kept as a pointer to the
      // vocabulary's string.
      if (token.size() <= kInline) {
        slot.len = static_cast<std::uint8_t>(token.size());
        std::memcpy(slot.bytes, token.data(), token.size());
      } else {
        // 0xFF lies above every inline length, so it cannot be mistaken for one.
        slot.len = kLong;
        slot.text = &token;
      }
    }
  }

  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[slot_of(h)]); }

  const TokenId* find(std::string_view token) const { return find(token, hash(token)); }
  const TokenId* find(std::string_view token, std::uint64_t h) const {
    for (std::size_t at = slot_of(h);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (!slot.used) return nullptr;
      // The full hash is compared first so most mismatching slots skip the text comparison.
      if (slot.hash != h) continue;
      const bool same = slot.len == kLong ? *slot.text == token
                                          : slot.len == token.size() && std::memcmp(slot.bytes, token.data(), slot.len) == 0;
      if (same) return &slot.id;
    }
  }

 private:
  static constexpr std::size_t kInline = 22;
  static constexpr std::uint8_t kLong = 0xFF;
  struct Slot {
    std::uint64_t hash = 0;
    TokenId id = 0;
    bool used = false;
    std::uint8_t len = 0;
    union {
      char bytes[kInline];
      const std::string* text;
    };
    Slot() : bytes{} {}
  };
 public:
  static std::uint64_t hash(std::string_view s) { return vantro::base::hash_bytes(s); }
 private:
  std::size_t slot_of(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }

  std::vector<Slot> slots_;
  unsigned shift_ = 64;
};

}  // namespace

// Each setter only stores its value and returns the builder for chaining; nothing is checked
// before build().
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
  // Written as a negated range test so that NaN is also refused.
  if (dropout_ && !(*dropout_ >= 0.0f && *dropout_ <= 1.0f)) {
    return std::unexpected(BpeError{BpeError::Kind::InvalidDropout, 0, {}});
  }
  BPE bpe;
  // Ids to texts: a dense table when the ids allow one (for an id held by several tokens, the
  // last one in the vocabulary's order), else a map.
  TokenId max_id = 0;
  for (const auto& [token, id] : vocab_) max_id = std::max(max_id, id);
  // The dense table is tried when the highest id is at most twice the token count: 100 tokens with
  // max id 150 qualify (75 <= 100), with max id 1000 they do not.
  if (!vocab_.empty() && max_id / 2 <= vocab_.size()) {
    bpe.token_by_id_.resize(static_cast<std::size_t>(max_id) + 1);
    bpe.has_id_.assign(static_cast<std::size_t>(max_id) + 1, false);
    std::size_t distinct = 0;
    for (const auto& [token, id] : vocab_) {
      bpe.token_by_id_[id] = token;
      // Counts distinct ids, since several tokens may share one id and leave gaps.
      distinct += bpe.has_id_[id] ? 0 : 1;
      bpe.has_id_[id] = true;
    }
    // Too many gaps: the dense table is dropped in favour of the map.
    if (max_id / 2 > distinct) {
      bpe.token_by_id_.clear();
      bpe.has_id_.clear();
    }
  }
  if (bpe.token_by_id_.empty()) bpe.vocab_r_ = invert_vocab(vocab_);
  // Zero when there is no continuing-subword prefix, so the right token is appended whole.
  const std::size_t prefix_len = continuing_subword_prefix_ ? continuing_subword_prefix_->size() : 0;
  auto out_of_vocab = [](std::string token) {
    return std::unexpected(BpeError{BpeError::Kind::MergeTokenOutOfVocabulary, 0, std::move(token)});
  };
  // Built over vocab_ before it is moved into the model, which happens only after the last lookup.
  const FlatIds ids(vocab_);
  bpe.merges_.reserve(merges_.size());
  // In batches: hash the texts of a batch and fetch their slots, then look them up in order (the
  // lookups are memory bound).
  constexpr std::size_t kBatch = 32;
  struct Hashes {
    std::uint64_t a, b, merged;
    std::size_t merged_at, merged_len;
  };
  std::array<Hashes, kBatch> hashes;
  // One buffer holds the merged texts of a batch; they are addressed by offset and length because
  // appending may reallocate it.
  std::string merged;
  for (std::size_t first = 0; first < merges_.size(); first += kBatch) {
    const std::size_t last = std::min(merges_.size(), first + kBatch);
    merged.clear();
    for (std::size_t i = first; i < last; ++i) {
      const auto& [a, b] = merges_[i];
      Hashes& h = hashes[i - first];
      h.a = FlatIds::hash(a);
      h.b = FlatIds::hash(b);
      h.merged_at = merged.size();
      merged.append(a);
      // The merged text is the left token plus the right token without its first prefix_len bytes:
      // with prefix "##", ("un", "##able") gives "unable".
      if (prefix_len <= b.size()) merged.append(b, prefix_len);
      h.merged_len = merged.size() - h.merged_at;
      h.merged = FlatIds::hash(std::string_view(merged).substr(h.merged_at, h.merged_len));
      ids.prefetch(h.a);
      ids.prefetch(h.b);
      ids.prefetch(h.merged);
    }
    for (std::size_t i = first; i < last; ++i) {
      const auto& [a, b] = merges_[i];
      const Hashes& h = hashes[i - first];
      const TokenId* ia = ids.find(a, h.a);
      if (ia == nullptr) return out_of_vocab(a);
      const TokenId* ib = ids.find(b, h.b);
      if (ib == nullptr) return out_of_vocab(b);
      // The right token loses the prefix's length; a right token too short for that, or one cut
      // inside a character, cannot form a merged text.
      if (b.size() < prefix_len ||
          (prefix_len < b.size() && vantro::utf8::is_continuation(static_cast<unsigned char>(b[prefix_len])))) {
        // Example: prefix "##" with right token "#" is too short, so it is reported as out of
        // vocabulary.
        return out_of_vocab(b);
      }
      const std::string_view text = std::string_view(merged).substr(h.merged_at, h.merged_len);
      const TokenId* im = ids.find(text, h.merged);
      if (im == nullptr) return out_of_vocab(std::string(text));
      // The rank is the merge's position in the list; a later merge of the same id pair overwrites
      // an earlier one.
      bpe.merges_.insert_or_assign(merge_key(*ia, *ib), MergeValue{static_cast<std::uint32_t>(i), *im});
    }
  }
  // Moved only now, after every FlatIds lookup into it has finished.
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
std::optional<std::string> BPE::id_to_token(TokenId id) const {
  const std::string* text = token_text(id);
  // Unknown ids give no value; a known text is copied out.
  if (text == nullptr) return std::nullopt;
  return *text;
}
std::expected<Word, BpeError> BPE::merge_word(std::string_view piece) const {
  Word word(piece.size());
  std::optional<std::pair<TokenId, std::size_t>> unk;
  std::string affixed;
  std::vector<TokenId> byte_ids;
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t len = vantro::utf8::sequence_len_at(piece, i);
    std::string_view s = piece.substr(i, len);
    // The continuing prefix goes on every character but the first, and the suffix on the last
    // only; a one-character piece may get the suffix alone.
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

    // A known character first flushes any pending unknown symbol so the order is kept.
    if (auto it = vocab_.find(s); it != vocab_.end()) {
      if (unk) word.add(unk->first, unk->second), unk.reset();
      word.add(it->second, len);
      continue;
    }
    if (byte_fallback_) {
      byte_ids.clear();
      // Byte fallback applies only when every byte of the lookup text, affixes included, has a
      // byte token; otherwise it falls through to the unknown-token handling.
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
      // With fusing, consecutive unknown characters widen one pending unknown symbol instead of
      // adding another.
      if (unk && fuse_unk_) {
        unk->second += len;
        continue;
      }
      auto it = vocab_.find(*unk_token_);
      // The unknown token is looked up only when a character needs it, so a missing one fails only
      // on such input.
      if (it == vocab_.end()) {
        return std::unexpected(BpeError{BpeError::Kind::UnkTokenOutOfVocabulary, 0, *unk_token_});
      }
      if (unk) word.add(unk->first, unk->second);
      unk.emplace(it->second, len);
    } else {
      word.skip(len);  // no token for this character: later tokens keep their own bytes
    }
  }
  // The last pending unknown symbol is flushed before merging.
  if (unk) word.add(unk->first, unk->second);
  // A dropout of exactly zero merges as if no dropout were set.
  word.merge_all(merges_, dropout_ && *dropout_ != 0.0f ? dropout_ : std::nullopt);
  return word;
}

struct BPE::ByteLevelSlot {
  std::once_flag once;
  std::unique_ptr<ByteBpe> tables;
};

BPE::BPE() : byte_level_(std::make_shared<ByteLevelSlot>()) {}

const ByteBpe* BPE::byte_level() const {
  // std::call_once builds the tables once even when several threads ask at the same time; later
  // calls return the same pointer.
  std::call_once(byte_level_->once, [this] { byte_level_->tables = ByteBpe::build(*this); });
  return byte_level_->tables.get();
}

const std::string* BPE::token_text(TokenId id) const {
  // The dense table answers ids within its range that some token holds; without it the map is
  // consulted.
  if (!token_by_id_.empty()) return id < token_by_id_.size() && has_id_[id] ? &token_by_id_[id] : nullptr;
  auto it = vocab_r_.find(id);
  return it == vocab_r_.end() ? nullptr : &it->second;
}

std::vector<Token> BPE::word_to_tokens(const Word& word) const {
  std::vector<Token> tokens;
  tokens.reserve(word.symbols().size());
  for (const Symbol& s : word.symbols()) {
    const std::string* text = token_text(s.c);
    // An id without text gives an empty token text; offsets are the symbol's byte span.
    tokens.push_back(Token{s.c, text == nullptr ? std::string() : *text, {s.start, s.start + s.len}});
  }
  return tokens;
}

namespace {

// Byte-fallback symbols of a lookup text with prefix or suffix cover those bytes too, so their
// lengths can add up past the piece; offsets stay within the piece.
std::vector<Token> clamp_offsets(std::vector<Token> tokens, std::size_t piece_len) {
  // Only the last token's end is checked: "é" with suffix "</w>" falls back to six byte tokens
  // ending at 6, clamped to the piece's 2 bytes, giving (0,1), (1,2) and then (2,2) for the other
  // four.
  if (!tokens.empty() && tokens.back().offsets.second > piece_len) {
    for (Token& t : tokens) {
      t.offsets = {std::min(t.offsets.first, piece_len), std::min(t.offsets.second, piece_len)};
    }
  }
  return tokens;
}

}  // namespace

Result<std::vector<Token>> BPE::tokenize(std::string_view piece) const {
  // An empty piece yields no tokens and is not cached.
  if (piece.empty()) return std::vector<Token>{};
  const bool use_dropout = dropout_ && *dropout_ != 0.0f;
  if (!use_dropout) {
    // With ignore_merges, a piece found whole in the vocabulary becomes one token without merging.
    if (ignore_merges_) {
      if (auto it = vocab_.find(piece); it != vocab_.end()) {
        return std::vector<Token>{Token{it->second, std::string(piece), {0, piece.size()}}};
      }
    }
    std::vector<Token> tokens;
    // The cache holds the unclamped word, so a hit is clamped the same way as a fresh result.
    if (cache_.visit(piece, [&](const Word& cached) { tokens = word_to_tokens(cached); })) {
      return clamp_offsets(std::move(tokens), piece.size());
    }
  }
  auto word = merge_word(piece);
  if (!word) return std::unexpected(word.error().to_error());
  // Only results without dropout are cached, since dropout results vary by draw; long pieces are
  // not cached.
  if (!use_dropout && piece.size() < MAX_CACHED_INPUT_LEN) cache_.set(piece, *word);
  return clamp_offsets(word_to_tokens(*word), piece.size());
}

}  // namespace lexmint::models
