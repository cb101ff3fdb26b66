/*
 * Bit set of token ids packed 32 to a word. `size_` ids are in use, and `data_` may hold extra
 * words as spare capacity. set_all and negated zero the bits at or above `size_`, so count and
 * is_zero see only real ids.
 */
#include "lattix/token_set.hpp"

#include <algorithm>
#include <bit>

namespace lattix {

TokenSet TokenSet::alloc_with_capacity(std::size_t size, std::size_t capacity) {
  TokenSet s;
  s.size_ = size;
  s.data_.assign((std::max(size, capacity) + 31) / 32, 0u);
  return s;
}

// With size_ 40, word 1 keeps its low 8 bits and every later word becomes zero. When size_ is a
// multiple of 32, the first word examined is wholly spare and is cleared.
void TokenSet::clear_spare_bits() {
  for (std::size_t w = size_ / 32; w < data_.size(); ++w) {
    const std::size_t lo = w * 32;
    if (size_ <= lo) {
      data_[w] = 0;
    } else {
      data_[w] &= (1u << (size_ - lo)) - 1u;  // size_ - lo is 1..31 here
    }
  }
}

void TokenSet::set_all(bool value) {
  std::fill(data_.begin(), data_.end(), value ? ~0u : 0u);
  if (value) clear_spare_bits();
}

TokenSet TokenSet::negated() const {
  TokenSet r = *this;
  for (auto& w : r.data_) w = ~w;
  r.clear_spare_bits();
  return r;
}

// Allows the inclusive range start..end and returns false only when end is not below size_. For
// example, 5..40 ORs ~0 << 5 into word 0 and the low 9 bits into word 1.
bool TokenSet::allow_range(TokenId start, TokenId end) {
  if (end >= size_) return false;
  if (start > end) return true;
  const std::size_t w0 = start / 32, w1 = end / 32;
  const std::uint32_t first = ~0u << (start % 32);
  // An end on bit 31 takes the whole word, because shifting 1u by 32 is undefined.
  const std::uint32_t last = (end % 32 == 31) ? ~0u : ((1u << (end % 32 + 1)) - 1u);
  if (w0 == w1) {
    data_[w0] |= first & last;
    return true;
  }
  data_[w0] |= first;
  for (std::size_t w = w0 + 1; w < w1; ++w) data_[w] = ~0u;
  data_[w1] |= last;
  return true;
}

// Only the words both sets hold are combined, and size_ is left as it was.
void TokenSet::or_with(const TokenSet& other) {
  const std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] |= other.data_[i];
}

void TokenSet::sub(const TokenSet& other) {
  const std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] &= ~other.data_[i];
}

std::optional<TokenId> TokenSet::first_set() const {
  for (std::size_t i = 0; i < data_.size(); ++i)
    if (data_[i]) return static_cast<TokenId>(i * 32 + std::countr_zero(data_[i]));
  return std::nullopt;
}

bool TokenSet::is_zero() const {
  return std::all_of(data_.begin(), data_.end(), [](std::uint32_t w) { return w == 0; });
}

std::size_t TokenSet::count() const {
  std::size_t n = 0;
  for (auto w : data_) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

void TokenSet::trim_trailing_zero_words() {
  std::size_t n = data_.size();
  while (n > 0 && data_[n - 1] == 0) --n;
  if (n == data_.size()) return;
  data_.resize(n);
  // size_ becomes 32 times the number of kept words, which can differ from the old size.
  size_ = 32 * n;
}

}  // namespace lattix
