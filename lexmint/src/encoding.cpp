/*
 * Holds one tokenized sequence as seven parallel per-token vectors that must keep equal lengths,
 * plus overflowing encodings and sequence ranges that map a sequence id to a token range. push
 * appends to all seven vectors at once. truncate cuts the encoding into a kept window and
 * overflowing windows. merge_with appends a pair, shifts its ranges and offsets, and builds every
 * overflow combination. pad fills all seven vectors and pads each overflowing encoding first.
 */
#include "lexmint/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lexmint/parallelism.hpp"
#include "utils/worker_pool.hpp"

namespace lexmint {

Encoding::Encoding(std::vector<TokenId> ids, std::vector<std::uint32_t> type_ids, std::vector<std::string> tokens,
                   std::vector<std::optional<std::uint32_t>> words, std::vector<Offsets> offsets,
                   std::vector<std::uint32_t> special_tokens_mask, std::vector<std::uint32_t> attention_mask,
                   std::vector<Encoding> overflowing, SequenceRanges sequence_ranges)
    : ids_(std::move(ids)),
      type_ids_(std::move(type_ids)),
      tokens_(std::move(tokens)),
      words_(std::move(words)),
      offsets_(std::move(offsets)),
      special_tokens_mask_(std::move(special_tokens_mask)),
      attention_mask_(std::move(attention_mask)),
      overflowing_(std::move(overflowing)),
      sequence_ranges_(std::move(sequence_ranges)) {}

// Only the seven per-token vectors are reserved, so `n` pushes do not reallocate; overflowing and
// ranges stay empty.
Encoding Encoding::with_capacity(std::size_t n) {
  Encoding e;
  e.ids_.reserve(n);
  e.type_ids_.reserve(n);
  e.tokens_.reserve(n);
  e.words_.reserve(n);
  e.offsets_.reserve(n);
  e.special_tokens_mask_.reserve(n);
  e.attention_mask_.reserve(n);
  return e;
}

void Encoding::push(TokenId id, std::uint32_t type_id, std::string token, std::optional<std::uint32_t> word,
                    Offsets offsets, std::uint32_t special, std::uint32_t attention) {
  ids_.push_back(id);
  type_ids_.push_back(type_id);
  tokens_.push_back(std::move(token));
  words_.push_back(word);
  offsets_.push_back(offsets);
  special_tokens_mask_.push_back(special);
  attention_mask_.push_back(attention);
}

// Marks the tokens present at call time, [0, size()), as this sequence, so it must come after the
// last push.
void Encoding::set_sequence_id(std::size_t sequence_id) { sequence_ranges_[sequence_id] = {0, size()}; }

// Requires start <= end <= size(). The slice is built from the seven per-token vectors only;
// overflowing and sequence ranges are not passed on.
Encoding Encoding::slice(std::size_t start, std::size_t end) const {
  auto cut = [&](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + start, v.begin() + end); };
  return Encoding(cut(ids_), cut(type_ids_), cut(tokens_), cut(words_), cut(offsets_), cut(special_tokens_mask_),
                  cut(attention_mask_));
}

Result<void> Encoding::truncate(std::size_t max_len, std::size_t stride, TruncationDirection direction) {
  const std::size_t len = size();
  if (max_len >= len) return {};
  // A zero max_len moves the whole encoding into the overflowing list of an empty one.
  if (max_len == 0) {
    Encoding whole = std::move(*this);
    *this = Encoding();
    overflowing_.push_back(std::move(whole));
    return {};
  }
  // Requiring stride < max_len keeps `step` at least 1; with a step of 0 the window loops below
  // would never advance.
  if (stride >= max_len) {
    return make_error(ErrorKind::InvalidStride,
                      fmt::format("`stride` must be strictly less than `max_len={}` (note that `max_len` may be "
                                  "shorter than the max length of the original model, as it subtracts the number "
                                  "of special characters",
                                  max_len));
  }
  // Example: len 10, max_len 4, stride 1 gives step 3. Right gives [0,4), [3,7), [6,10); Left
  // gives [6,10), [3,7), [0,4). Each loop pushes a window before it tests for the end, so `parts`
  // is never empty.
  const std::size_t step = max_len - stride;
  std::vector<TokenRange> parts;
  if (direction == TruncationDirection::Right) {
    for (std::size_t start = 0;; start += step) {
      std::size_t end = std::min(start + max_len, len);
      parts.emplace_back(start, end);
      if (end == len) break;
    }
  } else {
    for (std::size_t end = len;; end -= step) {
      std::size_t start = end > max_len ? end - max_len : 0;
      parts.emplace_back(start, end);
      if (start == 0) break;
    }
  }
  std::vector<Encoding> overflowing;
  overflowing.reserve(parts.size() - 1);
  for (std::size_t i = 1; i < parts.size(); ++i) overflowing.push_back(slice(parts[i].first, parts[i].second));
  // The first window replaces the whole encoding, so its former overflowing list and sequence
  // ranges are dropped.
  Encoding kept = slice(parts[0].first, parts[0].second);
  kept.overflowing_ = std::move(overflowing);
  *this = std::move(kept);
  return {};
}

void Encoding::merge_with(Encoding pair, bool growing_offsets) {
  // The overflow combinations are built from copies of *this before its vectors grow below. With a
  // own overflows and b of the pair's, the result holds a*(1+b)+b encodings.
  std::vector<Encoding> overflowing;
  for (const Encoding& o : overflowing_) {
    Encoding merged = o;
    merged.merge_with(pair, growing_offsets);
    overflowing.push_back(std::move(merged));
    for (const Encoding& p : pair.overflowing_) {
      Encoding with_part = o;
      with_part.merge_with(p, growing_offsets);
      overflowing.push_back(std::move(with_part));
    }
  }
  for (const Encoding& p : pair.overflowing_) {
    Encoding self = *this;
    self.merge_with(p, growing_offsets);
    overflowing.push_back(std::move(self));
  }

  // The pair's ranges move by the current length (base 5 turns {0,3} into {5,8}); a sequence id
  // already present is overwritten.
  const std::size_t base = size();
  for (const auto& [id, range] : pair.sequence_ranges_) {
    sequence_ranges_[id] = {range.first + base, range.second + base};
  }
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(ids_, pair.ids_);
  append(type_ids_, pair.type_ids_);
  append(tokens_, pair.tokens_);
  append(words_, pair.words_);
  // With growing offsets, the pair's offsets are shifted by the end of this encoding's last
  // offset: last (0,7) and pair (0,3) give (7,10). Otherwise they are kept as they are.
  const std::size_t shift = growing_offsets && !offsets_.empty() ? offsets_.back().second : 0;
  offsets_.reserve(offsets_.size() + pair.offsets_.size());
  for (const Offsets& o : pair.offsets_) offsets_.emplace_back(o.first + shift, o.second + shift);
  append(special_tokens_mask_, pair.special_tokens_mask_);
  append(attention_mask_, pair.attention_mask_);
  // The pair's own overflowing list is not kept as such; only the combinations built above remain.
  overflowing_ = std::move(overflowing);
}

Encoding Encoding::merge(std::vector<Encoding> encodings, bool growing_offsets) {
  // Merging one encoding into an empty one gives it back unchanged; skip the copy.
  if (encodings.size() == 1) return std::move(encodings[0]);
  Encoding result;
  // The first merge goes into an empty encoding, so its offsets get shift 0 and its overflows pair
  // with that empty self.
  for (Encoding& e : encodings) result.merge_with(std::move(e), growing_offsets);
  return result;
}

void Encoding::pad(std::size_t target, TokenId pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
                   PaddingDirection direction) {
  // The global parallelism setting decides whether the overflowing encodings are padded in
  // parallel.
  pad_with(target, pad_id, pad_type_id, pad_token, direction, parallelism_enabled());
}

void Encoding::pad_with(std::size_t target, TokenId pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
                        PaddingDirection direction, bool parallel) {
  // Overflowing encodings are padded to the same target before the length check, so they are
  // padded even when this encoding is already long enough.
  if (parallel) {
    // Each index pads only its own element, and the nested calls keep padding in parallel.
    detail::parallel_for(overflowing_.size(), [&](std::size_t i) {
      overflowing_[i].pad_with(target, pad_id, pad_type_id, pad_token, direction, true);
    });
  } else {
    for (Encoding& o : overflowing_) o.pad_with(target, pad_id, pad_type_id, pad_token, direction, false);
  }
  const std::size_t len = size();
  if (len >= target) return;
  // Example: len 3, target 5 gives n = 2. Pads are marked special (1), not attended (0), with
  // offsets (0,0) and no word.
  const std::size_t n = target - len;
  auto fill = [&](auto& v, const auto& value) {
    if (direction == PaddingDirection::Right) {
      v.insert(v.end(), n, value);
    } else {
      v.insert(v.begin(), n, value);
    }
  };
  fill(ids_, pad_id);
  fill(type_ids_, pad_type_id);
  fill(tokens_, pad_token);
  fill(words_, std::optional<std::uint32_t>());
  fill(offsets_, Offsets{0, 0});
  fill(special_tokens_mask_, 1u);
  fill(attention_mask_, 0u);
  // Left padding shifts every token index by n, so with n = 2 a range {0,3} becomes {2,5}.
  if (direction == PaddingDirection::Left) {
    for (auto& [id, range] : sequence_ranges_) range = {range.first + n, range.second + n};
  }
}

}  // namespace lexmint
