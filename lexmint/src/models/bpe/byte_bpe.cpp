/*
 * Splits one word into byte-level BPE tokens. build copies a BPE model's 256 base byte ids and its
 * merges, plus, under ignore_merges, a byte-keyed table of whole vocabulary tokens; it returns
 * nullptr when the model cannot be copied. encode_word tries, in order, a whole-word match, a
 * single byte, the cache, and then merge_short for words up to kShortWord bytes or merge_long for
 * longer ones. Both mergers apply the lowest-ranked pair first and append BytePiece values holding
 * an id, a start byte and a length.
 */
#include "lexmint/models/byte_bpe.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "lexmint/byte_level.hpp"
#include "lexmint/models/bpe.hpp"
#include "lexmint/unicode.hpp"
#include "vantro/base/hash.hpp"

namespace lexmint::models {

namespace {

// The largest uint32 value, so a pair with no merge loses to every real rank, and merge_short
// stops once this is the best rank left.
constexpr std::uint32_t kNoMerge = UINT32_MAX;
// Words up to this many bytes merge by repeated scans of a small array; longer ones through a heap.
constexpr std::size_t kShortWord = 48;
constexpr std::size_t kUncachedWord = 12;

}  // namespace

std::unique_ptr<ByteBpe> ByteBpe::build(const BPE& bpe) {
  // Returns nullptr for a non-zero dropout, a continuing-subword prefix or an end-of-word suffix,
  // none of which the merge loops below handle.
  if ((bpe.dropout() && *bpe.dropout() != 0.0f) || bpe.continuing_subword_prefix() || bpe.end_of_word_suffix()) {
    return nullptr;
  }
  auto t = std::make_unique<ByteBpe>();
  for (int b = 0; b < 256; ++b) {
    // Each of the 256 bytes must be in the vocabulary as its byte-level character; one missing
    // byte fails the whole build.
    auto id = bpe.token_to_id(unicode::to_utf8(byte_to_char()[b]));
    if (!id) return nullptr;
    t->base_[b] = *id;
  }
  t->merges_ = bpe.merges();
  t->ignore_merges_ = bpe.ignore_merges();
  if (t->ignore_merges_) {
    std::vector<std::pair<std::string, TokenId>> entries;
    entries.reserve(bpe.vocab().size());
    std::string bytes;
    for (const auto& [token, id] : bpe.vocab()) {
      bytes.clear();
      bool mapped = true;
      // Maps each character back to its byte; a token with any character outside the byte map is
      // left out of the table.
      for (std::size_t i = 0, n = 0; i < token.size() && mapped; i += n) {
        auto byte = char_to_byte(unicode::decode(token, i, n));
        if (byte) {
          bytes.push_back(static_cast<char>(*byte));
        } else {
          mapped = false;
        }
      }
      if (mapped && !bytes.empty()) entries.emplace_back(bytes, id);
    }
    t->whole_.build(entries);
  }
  return t;
}

void ByteBpe::WholeTable::build(const std::vector<std::pair<std::string, TokenId>>& entries) {
  // A power of two that is at least 16 and at least twice the entry count: 10 entries give 20,
  // rounded up to 32. The power of two makes the mask work, and the half-empty table means find
  // always meets an empty slot.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, entries.size() * 2));
  slots_.assign(size, Slot{0, 0, 0, 0});
  std::size_t total = 0;
  for (const auto& [bytes, id] : entries) total += bytes.size();
  arena_.reserve(total);
  for (const auto& [bytes, id] : entries) {
    const std::uint64_t h = vantro::base::hash_bytes(bytes);
    std::size_t at = static_cast<std::size_t>(h) & (size - 1);
    while (slots_[at].len != 0) at = (at + 1) & (size - 1);
    slots_[at] = Slot{h, arena_.size(), static_cast<std::uint32_t>(bytes.size()), id};
    arena_ += bytes;
  }
}

const TokenId* ByteBpe::WholeTable::find(std::string_view bytes, std::uint64_t h) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.len == 0) return nullptr;
    if (slot.hash == h && slot.len == bytes.size() && std::memcmp(arena_.data() + slot.offset, bytes.data(), slot.len) == 0) {
      return &slot.id;
    }
  }
}

void ByteBpe::encode_word(std::string_view word, std::vector<BytePiece>& out) const {
  if (word.empty()) return;
  const auto n = static_cast<std::uint32_t>(word.size());
  if (ignore_merges_) {
    if (const TokenId* id = whole_.find(word, vantro::base::hash_bytes(word))) {
      out.push_back({*id, 0, n});
      return;
    }
  }
  if (n == 1) {
    out.push_back({base_[static_cast<unsigned char>(word[0])], 0, 1});
    return;
  }
  // Short words merge about as fast as a cache lookup takes.
  const bool cached = word.size() > kUncachedWord && word.size() < MAX_CACHED_INPUT_LEN;
  if (cached && cache_.visit(word, [&](const std::vector<BytePiece>& v) { out.insert(out.end(), v.begin(), v.end()); })) {
    return;
  }
  const std::size_t mark = out.size();
  if (word.size() <= kShortWord) {
    merge_short(word, out);
  } else {
    merge_long(word, out);
  }
  // Only the pieces appended for this word, from mark on, are cached, since out may already hold
  // earlier words' pieces.
  if (cached) cache_.set(word, std::vector<BytePiece>(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end()));
}

// Merges the lowest-ranked pair, leftmost first, until none is left; the arrays shrink in place.
void ByteBpe::merge_short(std::string_view word, std::vector<BytePiece>& out) const {
  // encode_word calls this only for words of at most kShortWord bytes; starts has one extra slot
  // for the end offset, so each length is starts[i + 1] - starts[i].
  TokenId ids[kShortWord];
  std::uint32_t starts[kShortWord + 1];
  std::uint32_t ranks[kShortWord];
  TokenId merged[kShortWord];
  std::size_t n = word.size();
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = base_[static_cast<unsigned char>(word[i])];
    starts[i] = static_cast<std::uint32_t>(i);
  }
  starts[n] = static_cast<std::uint32_t>(n);
  auto pair_rank = [&](std::size_t i) {
    std::uint32_t rank = kNoMerge;
    if (!find_merge(ids[i], ids[i + 1], rank, merged[i])) rank = kNoMerge;
    ranks[i] = rank;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) pair_rank(i);
  while (n > 1) {
    std::size_t best = 0;
    // Strict < keeps the leftmost of equal ranks: ranks [5, 2, 2] pick best = 1.
    for (std::size_t i = 1; i + 1 < n; ++i) {
      if (ranks[i] < ranks[best]) best = i;
    }
    if (ranks[best] == kNoMerge) break;
    ids[best] = merged[best];
    // Drop symbol best + 1 and the pair that started there.
    const std::size_t tail = n - best - 2;
    std::copy_n(ids + best + 2, tail, ids + best + 1);
    // starts moves one entry more than the other arrays to carry the end sentinel: n = 4 and best
    // = 1 give tail = 1, so starts[2..3] takes starts[3..4].
    std::copy_n(starts + best + 2, tail + 1, starts + best + 1);
    std::copy_n(ranks + best + 2, tail, ranks + best + 1);
    std::copy_n(merged + best + 2, tail, merged + best + 1);
    --n;
    // Only the pairs touching the new symbol changed: the one on its right, if still there, and
    // the one on its left.
    if (best + 1 < n) pair_rank(best);
    if (best > 0) pair_rank(best - 1);
  }
  for (std::size_t i = 0; i < n; ++i) out.push_back({ids[i], starts[i], starts[i + 1] - starts[i]});
}

// The same order through a heap of candidates over a linked list of symbols; stale candidates are
// skipped when they come out.
void ByteBpe::merge_long(std::string_view word, std::vector<BytePiece>& out) const {
  struct Sym {
    TokenId id;
    std::int32_t prev, next;
    std::uint32_t start, len;
  };
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    TokenId new_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  thread_local std::vector<Sym> syms;
  thread_local std::vector<Candidate> heap;
  const auto n = static_cast<std::uint32_t>(word.size());
  syms.resize(n);
  heap.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    syms[i] = Sym{base_[static_cast<unsigned char>(word[i])], static_cast<std::int32_t>(i) - 1,
                  i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1, i, 1};
  }
  const auto later = [](const Candidate& a, const Candidate& b) { return a > b; };
  auto push = [&](std::uint32_t pos) {
    const Sym& left = syms[pos];
    if (left.next < 0) return;
    std::uint32_t rank;
    TokenId id;
    if (find_merge(left.id, syms[static_cast<std::uint32_t>(left.next)].id, rank, id)) {
      heap.push_back({rank, pos, id});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) push(i);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Candidate top = heap.back();
    heap.pop_back();
    Sym& left = syms[top.pos];
    // Skips candidates whose left symbol was merged away (len 0), has no right neighbour left, or
    // whose pair now ranks differently because a neighbour changed.
    if (left.len == 0 || left.next < 0) continue;
    Sym& right = syms[static_cast<std::uint32_t>(left.next)];
    std::uint32_t rank;
    TokenId id;
    if (!find_merge(left.id, right.id, rank, id) || rank != top.rank) continue;
    left.id = id;
    left.len += right.len;
    left.next = right.next;
    right.len = 0;
    if (left.next >= 0) syms[static_cast<std::uint32_t>(left.next)].prev = static_cast<std::int32_t>(top.pos);
    if (left.prev >= 0) push(static_cast<std::uint32_t>(left.prev));
    push(top.pos);
  }
  // A surviving symbol's len spans the symbols merged into it, which follow it directly, so
  // stepping by len visits survivors only: lens [2, 0, 1] visit 0, then 2.
  for (std::uint32_t i = 0; i < n; i += syms[i].len) out.push_back({syms[i].id, syms[i].start, syms[i].len});
}

}  // namespace lexmint::models
