// A bit set over token ids: 32-bit words, bit (t mod 32) of word t / 32 is token t. A set may
// carry spare bits at or above `size()`; fill and complement clear them, other operations keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantro/base/token.hpp"

namespace lattix {

using vantro::TokenId;

class TokenSet {
 public:
  TokenSet() = default;
  static TokenSet alloc(std::size_t n) { return alloc_with_capacity(n, n); }
  // A capacity below `size` is raised to it.
  static TokenSet alloc_with_capacity(std::size_t size, std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t word_count() const { return data_.size(); }
  std::span<const std::uint32_t> words() const { return data_; }
  std::span<std::uint32_t> words() { return data_; }

  // Membership by the bit layout; ids beyond the words read as absent and are not written.
  bool contains(TokenId t) const {
    const std::size_t w = t / 32;
    return w < data_.size() && ((data_[w] >> (t % 32)) & 1u);
  }
  void allow(TokenId t) {
    if (t / 32 < data_.size()) data_[t / 32] |= 1u << (t % 32);
  }
  void disallow(TokenId t) {
    if (t / 32 < data_.size()) data_[t / 32] &= ~(1u << (t % 32));
  }

  void set_all(bool value);
  TokenSet negated() const;
  // Sets start ..= end; returns false (and sets nothing) when end is not below `size()`.
  bool allow_range(TokenId start, TokenId end);
  // Word-wise OR / AND NOT over the common words.
  void or_with(const TokenSet& other);
  void sub(const TokenSet& other);
  std::optional<TokenId> first_set() const;
  bool is_zero() const;
  std::size_t count() const;
  void trim_trailing_zero_words();

  bool operator==(const TokenSet&) const = default;

 private:
  void clear_spare_bits();
  std::vector<std::uint32_t> data_;
  std::size_t size_ = 0;
};

}  // namespace lattix
