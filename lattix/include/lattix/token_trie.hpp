// The byte trie over a vocabulary, laid out as a flat array in depth-first pre-order: the children
// of node i start at i + 1 and the next sibling of c is c + size(c), so a walker sweeps the whole
// vocabulary in one linear pass and skips a subtree with one addition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/error.hpp"
#include "lattix/token_set.hpp"

namespace lattix {

// Token bytes; special tokens begin with the marker byte 0xFF.
using Bytes = std::string;
using BytesView = std::string_view;

inline constexpr std::uint32_t NO_TOKEN = 0xFFFFFF;
inline constexpr std::uint32_t PARENT_BITS = 10;
inline constexpr unsigned char SPECIAL_TOKEN_MARKER = 0xFF;

struct TrieInfo {
  std::uint32_t vocab_size = 0;
  std::uint32_t eos_id = 0;
  std::optional<std::uint32_t> pad_id;
  std::optional<std::uint32_t> unk_id;
  std::optional<std::uint32_t> end_of_turn_id;
  std::optional<std::uint32_t> extra_id;  // not set by any builder here
};

struct TrieNode {
  std::uint32_t bits = 0;   // byte | token_id << 8
  std::uint32_t bits2 = 0;  // (num_parents - 1) | size << PARENT_BITS

  unsigned char byte() const { return static_cast<unsigned char>(bits & 0xFF); }
  std::optional<TokenId> token_id() const {
    if (bits < 0xFFFFFF00u) return bits >> 8;
    return std::nullopt;
  }
  std::size_t size() const { return bits2 >> PARENT_BITS; }
  // Levels that end together with this node's subtree (0 for the root).
  std::size_t num_parents() const { return (bits2 & ((1u << PARENT_BITS) - 1)) + 1; }
};

class TokenTrie {
 public:
  // Word i is the byte string of token i; `info.vocab_size` must equal the word count.
  static Result<TokenTrie> from_words(const TrieInfo& info, std::span<const Bytes> words);

  std::optional<TokenId> token_id(BytesView bytes) const;
  std::optional<std::size_t> child_at_bytes(std::size_t node, BytesView bytes) const;
  std::optional<std::size_t> child_at_byte(std::size_t node, unsigned char byte) const;
  std::vector<TokenId> greedy_tokenize(BytesView bytes) const;
  BytesView token_bytes(TokenId id) const;

  Result<TokenTrie> set_eos_tokens(std::span<const TokenId> eos) const;
  // Tokens outside `set` become empty strings (unreachable); the set must cover the vocabulary.
  Result<TokenTrie> filter_by_token_set(const TokenSet& set) const;

  TokenSet alloc_token_set() const;
  TokenSet singleton_token_set(TokenId id) const;
  // The EOS tokens below `vocab_size`.
  TokenSet token_set_from_ids() const;

  static constexpr std::size_t root() { return 0; }
  std::span<const TrieNode> nodes() const { return nodes_; }
  const TrieNode& node(std::size_t i) const { return nodes_[i]; }
  std::size_t max_token_len() const { return max_token_len_; }
  // The bytes below node `i` (its subtree without the node itself): bit b for each ASCII byte b
  // below 0x7F, bit 127 for any byte from 0x7F up.
  const std::array<std::uint64_t, 2>& bytes_below(std::size_t i) const { return bytes_below_[i]; }
  // The tokens of nodes `begin` .. `end` - 1, in node order.
  std::span<const TokenId> tokens_of_nodes(std::size_t begin, std::size_t end) const {
    return std::span<const TokenId>(preorder_tokens_).subspan(tokens_before_[begin], tokens_before_[end] - tokens_before_[begin]);
  }
  // Node `i`'s first position in node order (`tokens_of_nodes(i, j)` holds positions
  // `position_of_node(i)` .. `position_of_node(j)` - 1).
  std::uint32_t position_of_node(std::size_t i) const { return tokens_before_[i]; }
  // Byte lengths of the tokens in node order, 255 standing for 255 and more.
  std::span<const std::uint8_t> position_lengths() const { return position_lengths_; }
  // Whether the token at node-order position `p` has at most `max_len` bytes.
  bool position_fits(std::uint32_t p, std::size_t max_len) const {
    const std::uint8_t len = position_lengths_[p];
    return len < 255 ? len <= max_len : token_bytes(preorder_tokens_[p]).size() <= max_len;
  }
  // Sets in `mask` the tokens at node-order positions `begin` .. `end` - 1. Aligned blocks of
  // positions are OR-ed in a word at a time, so a range of most of the vocabulary costs a few
  // passes over the mask instead of a bit per token.
  void allow_positions(TokenSet& mask, std::uint32_t begin, std::uint32_t end) const;
  // Sets in `mask` the token at node-order position `base` + k for each bit k of `marked` (bit
  // k % 64 of word k / 64). When most positions are marked, the block sets of the range are
  // OR-ed and the unmarked tokens cleared, instead of the marked ones being set one by one.
  void allow_marked_positions(TokenSet& mask, std::uint32_t base, std::span<const std::uint64_t> marked) const;
  // Bytes held by the block sets of `allow_positions`.
  std::size_t position_blocks_bytes() const;
  // Levels below node `i` (0 for a leaf), at most 255.
  std::uint8_t height_below(std::size_t i) const { return height_below_[i]; }
  const TrieInfo& info() const { return info_; }
  std::uint32_t vocab_size() const { return info_.vocab_size; }
  std::span<const TokenId> eos_tokens() const { return eos_tokens_; }
  std::span<const TokenId> sorted_token_ids() const { return sorted_token_ids_; }

  // Token texts and display forms.
  bool is_special_token(TokenId id) const;
  std::size_t token_len(TokenId id) const;
  Bytes decode_raw(std::span<const TokenId> ids) const;
  Bytes decode_with_specials(std::span<const TokenId> ids, bool include_special) const;
  static Bytes token_reference_bytes(TokenId id);
  std::optional<TokenId> special_token_id(BytesView name) const;
  // Special-token ids for diagnostics (at most about 200).
  Result<std::vector<TokenId>> special_token_ids() const;
  std::string token_display(TokenId id, bool quoted) const;
  std::string describe_token(TokenId id) const { return token_display(id, true); }
  std::string describe_tokens(std::span<const TokenId> ids, bool bracketed) const;
  std::string describe_token_set(const TokenSet& set) const;

  // Tokenization in which "<name>" texts that name special tokens become those tokens; the pieces
  // between go through `tokenize`.
  std::vector<TokenId> tokenize_special_text(
      BytesView text, const std::function<std::vector<TokenId>(BytesView)>& tokenize) const;

 private:
  struct Offset {
    std::uint32_t len;
    std::uint32_t off;
  };
  std::vector<Offset> token_offsets_;
  std::string token_data_;
  std::vector<TrieNode> nodes_;
  std::vector<std::array<std::uint64_t, 2>> bytes_below_;
  std::vector<std::uint8_t> height_below_;
  std::vector<TokenId> preorder_tokens_;       // token ids in node order
  std::vector<std::uint32_t> tokens_before_;   // per node (and one past the last): tokens of earlier nodes
  std::vector<std::uint8_t> position_lengths_;  // per position: its token's byte length, at most 255
  // Per level l, the aligned blocks of 2^(shift + l) positions, each block's tokens as mask
  // words. Shared by copies of the trie.
  struct PositionBlocks {
    std::uint32_t shift = 0;
    std::size_t words = 0;
    std::vector<std::vector<std::uint32_t>> bits;
  };
  std::shared_ptr<const PositionBlocks> position_blocks_;
  std::vector<TokenId> eos_tokens_;
  std::vector<TokenId> sorted_token_ids_;
  TrieInfo info_;
  std::size_t max_token_len_ = 0;

  friend class TrieBuilder;
  Result<void> validate() const;
  void index_bytes_below();
  void index_position_blocks();
};

// Recognises "[digits]" at the start of `bytes`: (bytes consumed, id).
std::optional<std::pair<std::size_t, TokenId>> parse_bracketed_token_id(BytesView bytes);

}  // namespace lattix
