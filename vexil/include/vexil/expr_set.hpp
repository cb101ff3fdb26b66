// The store of hash-consed byte-level regular expressions. Every expression is built through the
// smart constructors below, which normalise as they build, so structurally equal expressions get
// equal ids and analyses are cached per id. Nodes are runs of 32-bit words in one vector:
// word 0 = kind | flags, then the payload.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexil/id_map.hpp"

namespace vexil {

static_assert(std::endian::native == std::endian::little, "BytePrefix payloads are read in place");

struct ExprRef {
  std::uint32_t id = 0;

  static const ExprRef INVALID, EMPTY_STRING, NO_MATCH, ANY_BYTE, ANY_STRING, NON_EMPTY_STRING;
  static constexpr std::size_t MAX_BYTE_CONCAT = 31;

  constexpr bool is_valid() const { return id != 0; }
  constexpr auto operator<=>(const ExprRef&) const = default;
};
inline constexpr ExprRef ExprRef::INVALID{0}, ExprRef::EMPTY_STRING{1}, ExprRef::NO_MATCH{2},
    ExprRef::ANY_BYTE{3}, ExprRef::ANY_STRING{4}, ExprRef::NON_EMPTY_STRING{5};

enum class ExprTag : std::uint8_t {
  EmptyString = 1,
  NoMatch = 2,
  Byte = 3,
  ByteSet = 4,
  BytePrefix = 5,
  DecimalRemainder = 6,
  LookAhead = 7,
  Not = 8,
  Repeat = 9,
  Concat = 10,
  Or = 11,
  And = 12,
};

inline constexpr std::uint32_t FLAG_NULLABLE = 1u << 8;
inline constexpr std::uint32_t FLAG_NON_EMPTY = 1u << 9;
inline constexpr std::uint32_t UNBOUNDED = 0xFFFFFFFFu;

using ByteSetWords = std::array<std::uint32_t, 8>;
inline bool byteset_has(std::span<const std::uint32_t> w, unsigned b) { return (w[b / 32] >> (b % 32)) & 1u; }
inline void byteset_add(ByteSetWords& w, unsigned b) { w[b / 32] |= 1u << (b % 32); }

// A decoded node; spans borrow the store and stay valid until the next insertion.
struct Expr {
  ExprTag tag = ExprTag::NoMatch;
  std::uint32_t flags = 0;
  std::uint8_t byte = 0;                     // Byte
  std::span<const std::uint32_t> words;      // ByteSet words; Or/And member ids
  std::string_view bytes;                    // BytePrefix bytes
  ExprRef a, b;                              // inner / head / tail (BytePrefix: b = tail)
  std::uint32_t min = 0, max = 0;            // Repeat; LookAhead length in `min`
  std::uint32_t divisor = 0, remainder = 0, scale = 0;
  bool fractional = false;

  ExprRef member(std::size_t i) const { return ExprRef{words[i]}; }
  std::size_t member_count() const { return words.size(); }
  bool nullable() const { return flags & FLAG_NULLABLE; }
  bool non_empty() const { return flags & FLAG_NON_EMPTY; }
};

// A node to insert: kind, flags and payload words (after word 0).
struct NodeSpec {
  ExprTag tag;
  std::uint32_t flags;
  std::vector<std::uint32_t> payload;
};

// Byte-to-symbol map printed by the expression printer (byte classes of a lazy automaton).
struct AlphabetDescription {
  std::array<std::uint8_t, 256> symbol_of_byte{};
  std::uint32_t symbol_count = 256;
  bool compressed = false;
};

// Open-addressed hash-consing of word sequences; ids are dense from 0.
class HashConsTable {
 public:
  std::uint32_t insert(std::span<const std::uint32_t> words);
  std::span<const std::uint32_t> get(std::uint32_t id) const {
    const auto [s, e] = elements_[id];
    return std::span<const std::uint32_t>(backing_).subspan(s, e - s);
  }
  std::size_t len() const { return elements_.size(); }
  void reserve(std::size_t words, std::size_t ids);
  std::size_t bytes_used() const { return backing_.capacity() * 4 + elements_.capacity() * 8 + slots_.capacity() * 4; }

 private:
  static std::uint64_t hash(std::span<const std::uint32_t> w);
  void grow();
  std::vector<std::uint32_t> backing_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> elements_;
  std::vector<std::uint32_t> slots_;  // id + 1; 0 = empty
};

// One segment of a concatenation being assembled: a literal run or one expression.
struct Segment {
  std::string literal;
  ExprRef expr{};  // INVALID for a literal run
};

class ExprSet {
 public:
  explicit ExprSet(std::uint32_t alphabet_size = 256);

  // Reading.
  Expr get(ExprRef e) const;
  ExprTag get_tag(ExprRef e) const;
  std::span<const std::uint32_t> get_args(ExprRef e) const;
  std::uint32_t flags(ExprRef e) const;
  bool is_nullable(ExprRef e) const { return flags(e) & FLAG_NULLABLE; }
  bool is_non_empty(ExprRef e) const { return flags(e) & FLAG_NON_EMPTY; }
  bool is_valid_id(ExprRef e) const { return e.id != 0 && e.id < table_.len(); }
  std::optional<std::string_view> byte_run(ExprRef e) const;
  std::uint64_t cost() const { return cost_; }
  void add_cost(std::uint64_t c) { cost_ += c; }
  std::size_t len() const { return table_.len(); }
  std::size_t bytes_used() const { return table_.bytes_used(); }
  std::uint64_t max_lookahead_len(ExprRef e) const;
  std::optional<std::uint64_t> matched_lookahead_len(ExprRef e) const;
  std::pair<std::uint32_t, std::uint32_t> weight(ExprRef e);
  bool has_multi_repeat(ExprRef e) { return weight(e).second & 1u; }
  bool literal_prefix_starts_with(ExprRef e, std::string_view bytes) const;
  void reserve(std::size_t n) { table_.reserve(4 * n, n); }

  ExprRef insert_node(const NodeSpec& spec);

  // Smart constructors.
  ExprRef mk_byte(std::uint8_t b);
  ExprRef mk_byte_set(const ByteSetWords& words);
  ExprRef mk_byte_literal(std::string_view bytes, ExprRef tail);
  ExprRef mk_lookahead(ExprRef e, std::uint32_t len);
  ExprRef mk_not(ExprRef e);
  // `max` below `min` gives NO_MATCH (no string repeats fewer than min and more than max times).
  ExprRef mk_repeat(ExprRef e, std::uint32_t min, std::uint32_t max);
  ExprRef mk_concat(ExprRef a, ExprRef b);
  ExprRef mk_concat_list(std::vector<ExprRef> list);
  ExprRef mk_concat_segments(std::vector<Segment> segments);
  ExprRef mk_or(std::vector<ExprRef> list);
  ExprRef mk_and(std::vector<ExprRef> list);
  ExprRef mk_and_pair(ExprRef a, ExprRef b);
  // Divisor 0 or a remainder above the divisor give NO_MATCH.
  ExprRef mk_decimal_remainder(std::uint32_t divisor, std::uint32_t remainder, std::uint32_t scale, bool fractional);
  ExprRef mk_or_of_literals(std::vector<std::pair<std::string, ExprRef>> items);
  ExprRef byte_set_and(ExprRef a, ExprRef b);
  ExprRef byte_set_sub(ExprRef a, ExprRef b);
  ExprRef mk_byte_set_union(std::span<const ExprRef> items, bool negate);
  // The bytes of a Byte or ByteSet expression.
  ByteSetWords byte_set_words(ExprRef e) const;

  // An expression that agrees with `e` on every input of at most `horizon` bytes: on which of
  // them match and which can still be extended to a match. Counted repetitions of a non-nullable
  // expression reached through concatenation, alternation and repetition lose a maximum past the
  // horizon and keep a minimum up to horizon + 1 (no input that short can tell a larger count
  // apart), so all the counts of a bounded repetition that lie past the horizon give one
  // expression; intersections, complements and lookaheads are kept whole. `memo` maps
  // (expression id << 32 | horizon) to earlier answers.
  ExprRef cap_repeats(ExprRef e, std::uint32_t horizon, IdMap<ExprRef>& memo);
  // The largest count that `cap_repeats` could lower in `e`: the largest finite bound of a
  // counted repetition of a non-nullable expression that it reaches (0 for none).
  std::uint32_t largest_count(ExprRef e);

  // Unicode classes (UTF-8 byte automata), cached per range list.
  ExprRef mk_unicode_class(const std::vector<std::pair<char32_t, char32_t>>& ranges);
  ExprRef any_unicode_star();
  ExprRef any_unicode() const { return any_unicode_; }
  ExprRef any_unicode_except_newline() const { return any_unicode_except_newline_; }

  bool factor_alternations() const { return factor_alternations_; }
  void set_factor_alternations(bool on) { factor_alternations_ = on; }
  const std::array<std::uint8_t, 10>& digits() const { return digits_; }
  std::uint8_t decimal_dot() const { return decimal_dot_; }
  const AlphabetDescription& alphabet() const { return alphabet_; }
  void set_alphabet(const AlphabetDescription& a) { alphabet_ = a; }

  // The expression's rendering, bounded by `budget` bytes of `out`.
  void expr_to_string(ExprRef e, std::string& out, std::size_t budget) const;
  std::string expr_to_string(ExprRef e, std::size_t budget = 1000) const {
    std::string s;
    expr_to_string(e, s, budget);
    return s;
  }

 private:
  struct Cursor;
  ExprRef insert(ExprTag tag, std::uint32_t flags, std::span<const std::uint32_t> payload);
  bool push_segment_expr(std::vector<Segment>& segs, ExprRef e) const;
  bool push_chain(std::vector<Segment>& segs, ExprRef chain) const;
  ExprRef factor_prefixes(std::vector<Cursor>& cursors, std::size_t depth);
  int expr_elements_cmp(Cursor a, Cursor b) const;
  void write_expr(ExprRef e, std::string& out, std::size_t budget, std::size_t depth) const;

  HashConsTable table_;
  std::uint64_t cost_ = 0;
  AlphabetDescription alphabet_;
  std::map<std::vector<std::pair<char32_t, char32_t>>, ExprRef> unicode_class_cache_;
  ExprRef any_unicode_{}, any_unicode_except_newline_{}, any_unicode_star_{};
  std::array<std::uint8_t, 10> digits_{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::uint8_t decimal_dot_ = '.';
  bool factor_alternations_ = true;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> weight_cache_;
  std::vector<std::uint64_t> largest_count_;  // per id: largest_count + 1, 0 = not known yet
};

}  // namespace vexil
