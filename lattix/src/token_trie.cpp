/*
 * Builds the flat pre-order byte trie and answers queries on it. from_words sorts token ids by
 * their bytes, inserts them into a linked TrieBuilder, flattens that into the node array and
 * validates it. It then derives the per-node indexes: bytes below, heights, node-order token
 * positions with their lengths, and the shared block masks. Lookups walk children by adding
 * subtree sizes, and allow_positions and allow_marked_positions turn node-order position ranges
 * into token masks, using the block masks for long ranges. set_eos_tokens copies the trie, while
 * filter_by_token_set rebuilds it with the dropped tokens' bytes emptied.
 */
#include "lattix/token_trie.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace lattix {

namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

TrieError invalid(std::string_view condition) {
  return TrieError(TrieError::Kind::InvalidVocabulary, fmt::format("assertion failed: {}", condition));
}

// Runs f under a vantro guard. An out-of-memory failure becomes TrieError::out_of_memory, and any
// other failure becomes an InvalidVocabulary error carrying its message.
template <class F>
auto guarded(F&& f) {
  return vantro::base::guard(
      [](const vantro::base::Failure& failure) {
        if (failure.kind == vantro::base::Failure::Kind::OutOfMemory)
          return std::unexpected(TrieError::out_of_memory());
        return TrieError::fail(TrieError::Kind::InvalidVocabulary, std::string(failure.what));
      },
      std::forward<F>(f));
}

}  // namespace

// Linked build tree in which node 0 is the root and each node chains its children in insertion
// order through first_child, next_sibling and last_child. first_level_ indexes the root's children
// by byte, so the widest level needs no scan.
class TrieBuilder {
 public:
  explicit TrieBuilder(std::uint32_t vocab_size) {
    nodes_.reserve(std::max<std::size_t>(1024, 3 * static_cast<std::size_t>(vocab_size)));
    nodes_.push_back(BuildNode{NO_TOKEN, NONE, NONE, NONE, 0xFF});
    first_level_.fill(NONE);
  }

  // Reuses a matching node on the way down, but at the last byte only one without a token, so a
  // repeated word gets a second sibling with the same byte. For example, "a" as ids 3 then 7 makes
  // two 'a' nodes, and lookups, which stop at the first match, find 3.
  void insert(BytesView word, TokenId id) {
    std::uint32_t cur = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const auto b = static_cast<unsigned char>(word[i]);
      const bool last = i + 1 == word.size();
      std::uint32_t found = NONE;
      if (cur == 0) {
        const std::uint32_t c = first_level_[b];
        // first_level_ keeps the first root child with byte b, and a duplicate root-level leaf is
        // appended below without replacing it.
        if (c != NONE && (!last || nodes_[c].token_id == NO_TOKEN)) found = c;
      } else {
        for (std::uint32_t c = nodes_[cur].first_child; c != NONE; c = nodes_[c].next_sibling) {
          if (nodes_[c].byte != b) continue;
          if (!last || nodes_[c].token_id == NO_TOKEN) {
            found = c;
            break;
          }
        }
      }
      if (found == NONE) {
        found = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(BuildNode{NO_TOKEN, NONE, NONE, NONE, b});
        BuildNode& parent = nodes_[cur];
        // Appending after last_child keeps siblings in insertion order, which from_words makes
        // non-decreasing by byte.
        if (parent.last_child == NONE) {
          parent.first_child = found;
        } else {
          nodes_[parent.last_child].next_sibling = found;
        }
        parent.last_child = found;
        if (cur == 0 && first_level_[b] == NONE) first_level_[b] = found;
      }
      cur = found;
    }
    nodes_[cur].token_id = id;
  }

  // Pre-order flattening with an explicit stack: token length is caller-controlled, so the depth
  // of the tree is too.
  Result<std::vector<TrieNode>> flatten() const {
    std::vector<TrieNode> out;
    out.reserve(nodes_.size());
    struct Frame {
      std::uint32_t next_child;
      std::size_t out_pos;
      std::size_t num_parents;
    };
    std::vector<Frame> stack;
    // Writes the node's token and byte, with num_parents - 1 in the low PARENT_BITS bits. Its size
    // is ORed in once its subtree is complete.
    auto emit = [&](std::uint32_t b, std::size_t num_parents) -> Result<void> {
      if (num_parents > (1u << PARENT_BITS)) return std::unexpected(invalid("num_parents <= (1 << PARENT_BITS) as usize"));
      const BuildNode& n = nodes_[b];
      TrieNode t;
      t.bits = (n.token_id << 8) | n.byte;
      t.bits2 = num_parents == 0 ? 0 : static_cast<std::uint32_t>(num_parents - 1);
      stack.push_back(Frame{n.first_child, out.size(), num_parents});
      out.push_back(t);
      return {};
    };
    VANTRO_TRY(emit(0, 0));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_child != NONE) {
        // `top` is read before emit, because emit's push onto the stack can move the frames and
        // leave `top` dangling.
        const std::uint32_t child = top.next_child;
        top.next_child = nodes_[child].next_sibling;
        // A last child's subtree ends together with its parent's, so it carries the parent's count
        // plus one, and other children carry 1. For example, if the root's only child 'a' has only
        // child 'b', 'a' gets 1 and 'b' gets 2.
        const std::size_t np = top.next_child == NONE ? top.num_parents + 1 : 1;
        VANTRO_TRY(emit(child, np));
        continue;
      }
      // The nodes emitted since this one are the node itself plus its whole subtree, and that
      // count must fit in 32 - PARENT_BITS bits.
      const std::size_t size = out.size() - top.out_pos;
      if (size >= (std::size_t{1} << (32 - PARENT_BITS)))
        return std::unexpected(invalid("size < (1 << (32 - PARENT_BITS))"));
      out[top.out_pos].bits2 |= static_cast<std::uint32_t>(size) << PARENT_BITS;
      stack.pop_back();
    }
    return out;
  }

 private:
  struct BuildNode {
    std::uint32_t token_id;
    std::uint32_t first_child;
    std::uint32_t next_sibling;
    std::uint32_t last_child;
    unsigned char byte;
  };
  std::vector<BuildNode> nodes_;
  std::array<std::uint32_t, 256> first_level_{};
};

namespace {

// Compares as unsigned bytes, so tokens starting with the 0xFF marker sort after all others.
bool bytes_less(BytesView a, BytesView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

Result<TokenTrie> TokenTrie::from_words(const TrieInfo& info, std::span<const Bytes> words) {
  return guarded([&]() -> Result<TokenTrie> {
    // vocab_size must equal the word count and fit in 24 bits, because a node keeps its token id
    // in the upper 24 bits, with 0xFFFFFF meaning none.
    if (words.size() > 0xFFFFFFFFu || info.vocab_size != words.size())
      return std::unexpected(invalid("info.vocab_size == words.len() as u32"));
    if (info.vocab_size > NO_TOKEN) return std::unexpected(invalid("vocab_size <= 0xFFFFFF"));
    TokenTrie trie;
    trie.info_ = info;
    TrieBuilder builder(info.vocab_size);
    std::vector<TokenId> order(words.size());
    std::iota(order.begin(), order.end(), 0u);
    // The stable sort keeps equal words in id order, and inserting in sorted order puts siblings
    // in non-decreasing byte order.
    std::stable_sort(order.begin(), order.end(),
                     [&](TokenId a, TokenId b) { return bytes_less(words[a], words[b]); });
    for (TokenId id : order)
      if (!words[id].empty()) builder.insert(words[id], id);

    std::size_t total = 0;
    for (const auto& w : words) total += w.size();
    // Offsets and lengths are stored in 32 bits, so the concatenated bytes must fit in that range.
    if (total > 0xFFFFFFFFu) return std::unexpected(invalid("offset fits in 32 bits"));
    trie.token_offsets_.reserve(words.size());
    trie.token_data_.reserve(total);
    for (const auto& w : words) {
      trie.token_offsets_.push_back(
          Offset{static_cast<std::uint32_t>(w.size()), static_cast<std::uint32_t>(trie.token_data_.size())});
      trie.token_data_ += w;
      trie.max_token_len_ = std::max(trie.max_token_len_, w.size());
    }
    VANTRO_TRY_ASSIGN(trie.nodes_, builder.flatten());
    trie.sorted_token_ids_ = std::move(order);
    trie.eos_tokens_ = {info.eos_id};
    VANTRO_TRY(trie.validate());
    trie.index_bytes_below();
    return trie;
  });
}

// Checks that the root spans the whole array and that each node has size at least 1 and stays
// inside its enclosing subtree. Also checks that every token id is below vocab_size and appears
// once, and that every offset range lies inside token_data_.
Result<void> TokenTrie::validate() const {
  std::vector<bool> used(info_.vocab_size, false);
  // Every child's subtree lies within its parent's: walk with a stack of parent end points.
  std::vector<std::size_t> ends{nodes_.size()};
  if (nodes_.empty() || nodes_[0].size() != nodes_.size()) return std::unexpected(invalid("endp <= ep"));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    while (!ends.empty() && i >= ends.back()) ends.pop_back();
    const std::size_t endp = i + nodes_[i].size();
    if (nodes_[i].size() == 0 || ends.empty() || endp > ends.back()) return std::unexpected(invalid("endp <= ep"));
    ends.push_back(endp);
    if (auto tok = nodes_[i].token_id()) {
      if (*tok >= info_.vocab_size) return std::unexpected(invalid("tok < self.info.vocab_size"));
      if (used[*tok]) return std::unexpected(invalid("!used[tok as usize]"));
      used[*tok] = true;
    }
  }
  for (const auto& o : token_offsets_)
    if (std::size_t{o.off} + o.len > token_data_.size()) return std::unexpected(invalid("endp <= ep"));
  return {};
}

void TokenTrie::index_bytes_below() {
  // Children come after their parent in pre-order, so one backward pass sees them first.
  bytes_below_.assign(nodes_.size(), {0, 0});
  height_below_.assign(nodes_.size(), 0);
  preorder_tokens_.clear();
  tokens_before_.assign(nodes_.size() + 1, 0);
  // In this forward pass, tokens_before_[i] counts the tokens on nodes before i. So the tokens of
  // nodes i..j-1 occupy positions tokens_before_[i]..tokens_before_[j] - 1.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    tokens_before_[i] = static_cast<std::uint32_t>(preorder_tokens_.size());
    if (auto t = nodes_[i].token_id()) preorder_tokens_.push_back(*t);
  }
  tokens_before_[nodes_.size()] = static_cast<std::uint32_t>(preorder_tokens_.size());
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    std::array<std::uint64_t, 2> acc{0, 0};
    unsigned height = 0;
    const std::size_t end = i + nodes_[i].size();
    for (std::size_t c = i + 1; c < end; c += nodes_[c].size()) {
      // Bytes 0x7F..0xFF all land on bit 63 of the second word, which is bit 127 overall.
      const unsigned b = std::min<unsigned>(nodes_[c].byte(), 127);
      acc[b / 64] |= std::uint64_t{1} << (b % 64);
      acc[0] |= bytes_below_[c][0];
      acc[1] |= bytes_below_[c][1];
      // Heights saturate at 255 so they fit in a byte.
      height = std::max(height, std::min(255u, height_below_[c] + 1u));
    }
    bytes_below_[i] = acc;
    height_below_[i] = static_cast<std::uint8_t>(height);
  }
  // Lengths are clamped at 255, and position_fits rereads the real length for those.
  position_lengths_.resize(preorder_tokens_.size());
  for (std::size_t p = 0; p < preorder_tokens_.size(); ++p)
    position_lengths_[p] = static_cast<std::uint8_t>(std::min<std::size_t>(token_bytes(preorder_tokens_[p]).size(), 255));
  // Must come after the forward pass, because the block sets are built from preorder_tokens_.
  index_position_blocks();
}

namespace {

// The smallest block holds 2^shift positions, at least 2^8 and more than a 64th of the trie's
// tokens: the index holds fewer than 128 block sets (at most 64 of the smallest, half as many
// at each level above), each a mask of the vocabulary.
constexpr std::uint32_t kMinBlockShift = 8;

}  // namespace

// For example, with 100000 positions, n / 64 = 1562 has bit width 11, so blocks hold 2048
// positions. Level 0 then has 48 blocks and the levels above have 24, 12, 6, 3 and 1, while
// positions from 98304 on belong to no block.
void TokenTrie::index_position_blocks() {
  position_blocks_.reset();
  const std::size_t n = preorder_tokens_.size();
  const auto shift = std::max<std::uint32_t>(kMinBlockShift, static_cast<std::uint32_t>(std::bit_width(n / 64)));
  // With fewer than 2^shift positions there is no index, and allow_positions works one token at a
  // time.
  if (n < (std::size_t{1} << shift)) return;
  auto blocks = std::make_shared<PositionBlocks>();
  blocks->shift = shift;
  blocks->words = (std::size_t{info_.vocab_size} + 31) / 32;
  const std::size_t w = blocks->words;
  for (std::uint32_t level = 0; (n >> (shift + level)) > 0; ++level) {
    const std::size_t count = n >> (shift + level);
    std::vector<std::uint32_t> bits(count * w, 0);
    if (level == 0) {
      for (std::size_t p = 0; p < (count << shift); ++p) {
        const TokenId t = preorder_tokens_[p];
        bits[(p >> shift) * w + t / 32] |= 1u << (t % 32);
      }
    } else {
      // Block k at this level is the OR of blocks 2k and 2k+1 below it, so an odd last block below
      // has no block above it.
      const auto& lower = blocks->bits.back();
      for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t* to = bits.data() + k * w;
        const std::uint32_t* a = lower.data() + 2 * k * w;
        const std::uint32_t* b = a + w;
        for (std::size_t j = 0; j < w; ++j) to[j] = a[j] | b[j];
      }
    }
    blocks->bits.push_back(std::move(bits));
  }
  position_blocks_ = std::move(blocks);
}

std::size_t TokenTrie::position_blocks_bytes() const {
  if (!position_blocks_) return 0;
  std::size_t total = 0;
  for (const auto& b : position_blocks_->bits) total += b.size() * sizeof(std::uint32_t);
  return total;
}

void TokenTrie::allow_positions(TokenSet& mask, std::uint32_t begin, std::uint32_t end) const {
  end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(preorder_tokens_.size()));
  if (begin >= end) return;
  auto one_by_one = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t p = from; p < to; ++p) mask.allow(preorder_tokens_[p]);
  };
  const PositionBlocks* blocks = position_blocks_.get();
  // Ranges shorter than one smallest block, or any range in a trie without an index, are set token
  // by token.
  if (!blocks || end - begin < (std::uint32_t{1} << blocks->shift)) return one_by_one(begin, end);
  const std::uint32_t size0 = std::uint32_t{1} << blocks->shift;
  const std::size_t w = std::min(blocks->words, mask.word_count());
  std::uint32_t* __restrict to = mask.words().data();
  // The positions before the first aligned block, then the largest aligned blocks that fit, then
  // the positions after the last one.
  std::uint32_t p = std::min(end, (begin + size0 - 1) & ~(size0 - 1));
  one_by_one(begin, p);
  while (end - p >= size0) {
    std::uint32_t level = static_cast<std::uint32_t>(blocks->bits.size()) - 1;
    // Level 0 always qualifies, so the downward search stops. This holds because p is aligned to
    // it, a whole block fits before end, and end <= n keeps that block inside level 0.
    for (;; --level) {
      const std::uint32_t s = blocks->shift + level;
      if ((p & ((std::uint32_t{1} << s) - 1)) == 0 && end - p >= (std::uint32_t{1} << s) &&
          (p >> s) < blocks->bits[level].size() / blocks->words)
        break;
    }
    const std::uint32_t s = blocks->shift + level;
    const std::uint32_t* __restrict from = blocks->bits[level].data() + (p >> s) * blocks->words;
    for (std::size_t j = 0; j < w; ++j) to[j] |= from[j];
    p += std::uint32_t{1} << s;
  }
  one_by_one(p, end);
}

void TokenTrie::allow_marked_positions(TokenSet& mask, std::uint32_t base, std::span<const std::uint64_t> marked) const {
  const std::size_t n = preorder_tokens_.size();
  if (base >= n) return;
  // len is the number of marked bits, capped at the number of positions after base.
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(marked.size() * 64, n - base));
  const std::size_t full_words = len / 64;
  // tail masks the valid bits of a partial last word. It is 0 when len is a multiple of 64, in
  // which case no partial word is read.
  const std::uint64_t tail = len % 64 ? (std::uint64_t{1} << (len % 64)) - 1 : 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < full_words; ++k) count += static_cast<std::size_t>(std::popcount(marked[k]));
  if (tail) count += static_cast<std::size_t>(std::popcount(marked[full_words] & tail));
  // The tokens of each word's set (or clear) bits, into `into`, whose words hold every token id.
  const TokenId* const tokens = preorder_tokens_.data() + base;
  auto each = [&](bool set, TokenSet& into) {
    std::uint32_t* const w = into.words().data();
    for (std::size_t k = 0; k * 64 < len; ++k) {
      std::uint64_t bits = set ? marked[k] : ~marked[k];
      if (k == full_words) bits &= tail;
      const TokenId* const at = tokens + k * 64;
      if (set) {
        for (; bits; bits &= bits - 1) {
          const TokenId t = at[std::countr_zero(bits)];
          w[t / 32] |= 1u << (t % 32);
        }
      } else {
        for (; bits; bits &= bits - 1) {
          const TokenId t = at[std::countr_zero(bits)];
          w[t / 32] &= ~(1u << (t % 32));
        }
      }
    }
  };
  // The block path sets the range's tokens through at most two blocks per level and fewer than
  // two smallest blocks' worth one by one, then clears the unmarked ones.
  const std::size_t block_path = position_blocks_ ? (len - count) + (std::size_t{2} << position_blocks_->shift) : len;
  // `each` writes the word of any token id, so setting tokens directly needs a mask that holds a
  // word for every id in the vocabulary.
  const std::size_t words = std::max<std::size_t>(mask.word_count(), (std::size_t{info_.vocab_size} + 31) / 32);
  // Direct setting costs one bit per marked token, while the block path costs the unmarked ones
  // plus up to two smallest blocks. For example, with shift 8 and 900 of 1000 positions marked,
  // 100 + 512 = 612 < 900, so the block path is taken.
  if (count <= block_path && mask.word_count() == words) return each(true, mask);
  // The range set starts empty, so clearing unmarked tokens there cannot drop tokens already in
  // mask. Since each token sits at only one position, what remains is exactly the marked ones.
  TokenSet range = TokenSet::alloc_with_capacity(mask.size(), words * 32);
  if (count <= block_path) {
    each(true, range);
  } else {
    allow_positions(range, base, base + len);
    each(false, range);
  }
  mask.or_with(range);
}

// Scans the children in order by skipping each subtree and returns the first with the byte; a leaf
// gives nullopt.
std::optional<std::size_t> TokenTrie::child_at_byte(std::size_t node, unsigned char byte) const {
  const std::size_t end = node + nodes_[node].size();
  for (std::size_t c = node + 1; c < end; c += nodes_[c].size())
    if (nodes_[c].byte() == byte) return c;
  return std::nullopt;
}

std::optional<std::size_t> TokenTrie::child_at_bytes(std::size_t node, BytesView bytes) const {
  for (char b : bytes) {
    auto c = child_at_byte(node, static_cast<unsigned char>(b));
    if (!c) return std::nullopt;
    node = *c;
  }
  return node;
}

std::optional<TokenId> TokenTrie::token_id(BytesView bytes) const {
  auto n = child_at_bytes(root(), bytes);
  if (!n) return std::nullopt;
  return nodes_[*n].token_id();
}

// Takes the longest match at each position: it walks as deep as the bytes allow, keeps the last
// node holding a token, and drops one byte when no prefix is a token. For example, with tokens "a"
// and "ab", "abx" gives "ab" and then nothing more unless "x" is a token.
std::vector<TokenId> TokenTrie::greedy_tokenize(BytesView bytes) const {
  std::vector<TokenId> out;
  std::size_t p = 0;
  while (p < bytes.size()) {
    std::size_t node = root();
    std::optional<TokenId> best;
    std::size_t best_end = p;
    for (std::size_t q = p; q < bytes.size(); ++q) {
      auto c = child_at_byte(node, static_cast<unsigned char>(bytes[q]));
      if (!c) break;
      node = *c;
      if (auto t = nodes_[node].token_id()) {
        best = t;
        best_end = q + 1;
      }
    }
    if (best) {
      out.push_back(*best);
      p = best_end;
    } else {
      ++p;
    }
  }
  return out;
}

BytesView TokenTrie::token_bytes(TokenId id) const {
  if (id >= token_offsets_.size()) return {};
  const Offset o = token_offsets_[id];
  return BytesView(token_data_).substr(o.off, o.len);
}

Result<TokenTrie> TokenTrie::set_eos_tokens(std::span<const TokenId> eos) const {
  return guarded([&]() -> Result<TokenTrie> {
    if (eos.empty()) return TrieError::fail(TrieError::Kind::EosEmpty, "eos_tokens must not be empty");
    for (TokenId t : eos)
      if (t >= info_.vocab_size)
        return std::unexpected(TrieError(TrieError::Kind::EosOutOfRange,
                                         fmt::format("EOS token ID {} is out of range (vocab_size={})", t, info_.vocab_size)));
    // The copy shares the position-block index, and eos_id becomes the first listed token.
    TokenTrie r = *this;
    r.eos_tokens_.assign(eos.begin(), eos.end());
    r.info_.eos_id = eos.front();
    return r;
  });
}

Result<TokenTrie> TokenTrie::filter_by_token_set(const TokenSet& set) const {
  return guarded([&]() -> Result<TokenTrie> {
    // Every token id below vocab_size must have a word in set.
    if (set.word_count() * 32 < info_.vocab_size)
      return std::unexpected(invalid("token set covers the vocabulary"));
    TrieBuilder builder(info_.vocab_size);
    // Reinserting in the stored sorted order reproduces the sibling order that from_words
    // produced.
    for (TokenId id : sorted_token_ids_) {
      if (set.contains(id) && !token_bytes(id).empty()) builder.insert(token_bytes(id), id);
    }
    TokenTrie r;
    r.info_ = info_;
    r.token_offsets_.reserve(info_.vocab_size);
    r.token_data_.reserve(token_data_.size());
    for (TokenId id = 0; id < info_.vocab_size; ++id) {
      // Dropped tokens keep an offset entry of length 0 and get no node, so decode_raw writes them
      // as references.
      BytesView w = set.contains(id) ? token_bytes(id) : BytesView{};
      r.token_offsets_.push_back(
          Offset{static_cast<std::uint32_t>(w.size()), static_cast<std::uint32_t>(r.token_data_.size())});
      r.token_data_ += w;
      r.max_token_len_ = std::max(r.max_token_len_, w.size());
    }
    VANTRO_TRY_ASSIGN(r.nodes_, builder.flatten());
    // The EOS list and the sorted ids carry over unchanged, even for tokens dropped here.
    r.eos_tokens_ = eos_tokens_;
    r.sorted_token_ids_ = sorted_token_ids_;
    VANTRO_TRY(r.validate());
    r.index_bytes_below();
    return r;
  });
}

TokenSet TokenTrie::alloc_token_set() const {
  // Capacity is vocab_size + 1 bits, so a vocabulary of 64, for example, gets 3 words.
  return TokenSet::alloc_with_capacity(info_.vocab_size, std::size_t{info_.vocab_size} + 1);
}

TokenSet TokenTrie::singleton_token_set(TokenId id) const {
  TokenSet s = alloc_token_set();
  s.allow(id);
  return s;
}

TokenSet TokenTrie::token_set_from_ids() const {
  TokenSet s = alloc_token_set();
  for (TokenId t : eos_tokens_)
    if (t < info_.vocab_size) s.allow(t);
  return s;
}

}  // namespace lattix
