// The result of encoding one input (or a joined pair): parallel per-token lists, the parts cut
// off by truncation, and the token ranges of each input sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

enum class TruncationDirection { Left, Right };
enum class PaddingDirection { Left, Right };

// Half-open token index range [first, second).
using TokenRange = std::pair<std::size_t, std::size_t>;
using SequenceRanges = std::unordered_map<std::size_t, TokenRange>;

class Encoding {
 public:
  Encoding() = default;
  // All seven lists must have the same length.
  Encoding(std::vector<TokenId> ids, std::vector<std::uint32_t> type_ids, std::vector<std::string> tokens,
           std::vector<std::optional<std::uint32_t>> words, std::vector<Offsets> offsets,
           std::vector<std::uint32_t> special_tokens_mask, std::vector<std::uint32_t> attention_mask,
           std::vector<Encoding> overflowing = {}, SequenceRanges sequence_ranges = {});

  static Encoding with_capacity(std::size_t n);

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  const std::vector<TokenId>& ids() const { return ids_; }
  const std::vector<std::uint32_t>& type_ids() const { return type_ids_; }
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::vector<std::optional<std::uint32_t>>& words() const { return words_; }
  const std::vector<Offsets>& offsets() const { return offsets_; }
  std::vector<Offsets>& offsets_mut() { return offsets_; }
  const std::vector<std::uint32_t>& special_tokens_mask() const { return special_tokens_mask_; }
  const std::vector<std::uint32_t>& attention_mask() const { return attention_mask_; }
  const std::vector<Encoding>& overflowing() const { return overflowing_; }
  std::vector<Encoding>& overflowing_mut() { return overflowing_; }
  std::vector<Encoding> take_overflowing() { return std::exchange(overflowing_, {}); }
  const SequenceRanges& sequence_ranges() const { return sequence_ranges_; }

  // Appends one token to all seven lists.
  void push(TokenId id, std::uint32_t type_id, std::string token, std::optional<std::uint32_t> word,
            Offsets offsets, std::uint32_t special, std::uint32_t attention);

  // Sets the range of `sequence_id` to the whole encoding.
  void set_sequence_id(std::size_t sequence_id);
  void set_type_ids(std::vector<std::uint32_t> type_ids) { type_ids_ = std::move(type_ids); }

  // Keeps at most `max_len` tokens; the rest goes into overflowing parts overlapping by `stride`.
  // Fails, leaving the encoding unchanged, when it would cut and `stride` >= `max_len`.
  Result<void> truncate(std::size_t max_len, std::size_t stride, TruncationDirection direction);

  void merge_with(Encoding pair, bool growing_offsets);
  static Encoding merge(std::vector<Encoding> encodings, bool growing_offsets);

  // Pads the overflowing parts, then this encoding, to `target` tokens (never shortens).
  void pad(std::size_t target, TokenId pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
           PaddingDirection direction);
  // The same with the parallel paths chosen by the caller instead of the parallelism switch.
  void pad_with(std::size_t target, TokenId pad_id, std::uint32_t pad_type_id, const std::string& pad_token,
                PaddingDirection direction, bool parallel);

  bool operator==(const Encoding&) const = default;

 private:
  Encoding slice(std::size_t start, std::size_t end) const;

  std::vector<TokenId> ids_;
  std::vector<std::uint32_t> type_ids_;
  std::vector<std::string> tokens_;
  std::vector<std::optional<std::uint32_t>> words_;
  std::vector<Offsets> offsets_;
  std::vector<std::uint32_t> special_tokens_mask_;
  std::vector<std::uint32_t> attention_mask_;
  std::vector<Encoding> overflowing_;
  SequenceRanges sequence_ranges_;
};

}  // namespace lexmint
