// Byte consumption: the lexer step, definitive and speculative pushes, flushing a pending
// lexeme, token references and token-range lexemes, applying tokens, the forced-byte search and
// token validation.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "quadrel/earley.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel {

namespace {

std::string lossy(std::string_view s) {
  auto r = vantro::utf8::to_valid(s, vantro::utf8::Policy::ReplaceMaximalSubpart);
  return r ? *r : std::string(s);
}

std::string quoted_byte(std::uint8_t b) { return vantro::display::quoted_char(static_cast<char32_t>(b)); }

QuadrelError parse_error(std::string text) { return QuadrelError(QuadrelError::Kind::Parser, std::move(text)); }

}  // namespace

// A dead transition ends the lexeme at p greedily, with b carried over, only when b can begin a
// lexeme and p accepts greedily. Otherwise the outcome stays at its default, which act rejects. A
// flagged state is a lazy accept that becomes a token reference or ends the lexeme with b. Any
// other state continues.
EarleyParser::StepOutcome EarleyParser::lexer_step(StateID p, std::uint8_t b) {
  StepOutcome o;
  const StateID x = dfa().transition(p, b);
  if (x.is_dead()) {
    if (lx().first_bytes().contains(b) && !dfa().state_desc(p).greedy_accepting.empty()) {
      o.kind = StepOutcome::End;
      o.end = LexemeEnd{LexemeMatch{LexemeMatch::Greedy, p.raw}, b, true};
    }
    return o;
  }
  if (x.flag()) {
    const StateDesc& d = dfa().state_desc(x);
    if (!d.lazy_accepting) throw InternalFailure("assertion failed: info.lazy_accepting.is_some()");
    if (d.token_ref_accepting) {
      o.kind = StepOutcome::TokenRef;
      o.state = x;
    } else {
      o.kind = StepOutcome::End;
      o.end = LexemeEnd{LexemeMatch{LexemeMatch::Lazy, x.raw}, b, false};
    }
    return o;
  }
  o.kind = StepOutcome::Continue;
  o.state = x;
  return o;
}

// Continue records the byte as a lexer-stack entry on the current row. The default outcome kind
// fails.
bool EarleyParser::act(const StepOutcome& o, std::uint8_t b) {
  switch (o.kind) {
    case StepOutcome::Continue: lexer_stack_.push_back(LexerState{top().row_idx, o.state, b}); return true;
    case StepOutcome::End: return push_lexeme(o.end);
    case StepOutcome::TokenRef: return push_token_reference(o.state);
    default: return false;
  }
}

// Speculative push: bytes_ is not touched, and callers undo it with pop_bytes.
bool EarleyParser::try_push_byte(std::uint8_t b) { return act(lexer_step(top().lexer_state, b), b); }

// Without a byte, it ends the current lexeme as its first possible lexeme, and fails if there is
// none. The byte reaches bytes_ only after the parser accepts it. A stop lexeme's backtrack count
// trims that many bytes again and resets forced_bytes_len_, so forced bytes get recomputed. It
// returns whether the push succeeded and that count.
std::pair<bool, std::size_t> EarleyParser::push_byte_definitive(std::optional<std::uint8_t> b) {
  if (!definitive_) throw InternalFailure("assertion failed: self.scratch.definitive");
  StepOutcome o;
  if (b) {
    ++stats_.definitive_bytes;
    o = lexer_step(top().lexer_state, *b);
  } else if (auto l = dfa().state_desc(top().lexer_state).possible.first_set()) {
    o.kind = StepOutcome::End;
    o.end = LexemeEnd{LexemeMatch{LexemeMatch::Single, *l}, std::nullopt, false};
  }
  if (backtrack_byte_count_ != 0) throw InternalFailure("assertion failed: self.backtrack_byte_count == 0");
  if (!act(o, b.value_or(0))) return {false, 0};
  if (b) bytes_.push_back(static_cast<char>(*b));
  const std::size_t k = backtrack_byte_count_;
  backtrack_byte_count_ = 0;
  if (k > 0) {
    if (!spec().has_stop) throw InternalFailure("assertion failed: self.lexer_spec().has_stop");
    forced_bytes_len_ = std::numeric_limits<std::uint64_t>::max();
    if (bytes_.size() >= k) bytes_.resize(bytes_.size() - k);
  }
  return {true, k};
}

// Pending bytes are the byte-carrying entries at the top of the stack that share the top row. The
// scan stops at the first entry from another row.
bool EarleyParser::has_pending_lexeme_bytes() const {
  const std::uint32_t r = top().row_idx;
  for (auto it = lexer_stack_.rbegin(); it != lexer_stack_.rend() && it->row_idx == r; ++it)
    if (it->byte) return true;
  return false;
}

std::string EarleyParser::pending_lexeme_bytes() const {
  const std::uint32_t r = top().row_idx;
  std::string out;
  for (auto it = lexer_stack_.rbegin(); it != lexer_stack_.rend() && it->row_idx == r; ++it)
    if (it->byte) out.push_back(static_cast<char>(*it->byte));
  // Collected from the top down, so reversing restores input order.
  std::reverse(out.begin(), out.end());
  return out;
}

// No lexeme of these lexers matches the end of input itself: a lexeme that can merely end here
// does not make the grammar complete, which the accepting test decides.
bool EarleyParser::lexer_allows_eoi(StateID) const { return false; }

// With nothing pending this succeeds, and without a greedy accept it fails. When ending the lexeme
// adds a stack entry, its position is saved in lexer_stack_flush_position_ for apply_token_inner
// to remove later.
bool EarleyParser::flush_lexer() {
  if (!has_pending_lexeme_bytes()) return true;
  const StateID p = top().lexer_state;
  if (dfa().state_desc(p).greedy_accepting.empty()) return false;
  const std::size_t prev = lexer_stack_.size();
  const bool ok = push_lexeme(LexemeEnd{LexemeMatch{LexemeMatch::Greedy, p.raw}, std::nullopt, false});
  if (lexer_stack_.size() != prev) {
    if (lexer_stack_.size() != prev + 1) throw InternalFailure("assertion failed: self.lexer_stack.len() == prev_len + 1");
    lexer_stack_flush_position_ = prev;
  }
  if (backtrack_byte_count_ != 0) throw InternalFailure("assertion failed: self.backtrack_byte_count == 0");
  return ok;
}

// Skips the first two pending bytes, then reads a decimal id with an optional '+', which must use
// every remaining byte. Example: "+42" gives 42. The lowest-numbered possible lexeme whose token
// ranges hold the id is ended, with ']' as its last byte.
bool EarleyParser::push_token_reference(StateID x) {
  const std::string pend = pending_lexeme_bytes();
  if (pend.size() < 2) throw InternalFailure("assertion failed: pending.len() >= 2");
  std::string_view digits = std::string_view(pend).substr(2);
  if (!vantro::utf8::is_valid(digits)) throw InternalFailure("token reference digits are not UTF-8");
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint32_t id = 0;
  if (digits.empty()) return false;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return false;
  const StateDesc& d = dfa().state_desc(x);
  for (std::size_t l = 0; l < spec().lexemes().size(); ++l) {
    if (!d.possible.contains(static_cast<TokenId>(l))) continue;
    for (const auto& [a, b] : spec().lexeme(static_cast<LexemeIdx>(l)).token_ranges)
      if (a <= id && id <= b)
        return push_lexeme(LexemeEnd{LexemeMatch{LexemeMatch::Single, static_cast<std::uint32_t>(l)}, std::uint8_t{']'}, false});
  }
  return false;
}

// Flushes first. Then it returns the lowest-numbered possible lexeme whose token ranges contain t,
// or nothing if none does or the flush failed.
std::optional<LexemeIdx> EarleyParser::token_range_lexeme(TokenId t) {
  if (!flush_lexer()) return std::nullopt;
  const StateDesc& d = dfa().state_desc(top().lexer_state);
  for (std::size_t l = 0; l < spec().lexemes().size(); ++l) {
    if (!d.possible.contains(static_cast<TokenId>(l))) continue;
    for (const auto& [a, b] : spec().lexeme(static_cast<LexemeIdx>(l)).token_ranges)
      if (a <= t && t <= b) return static_cast<LexemeIdx>(l);
  }
  return std::nullopt;
}

// Rows with no RowInfo entry are ignored.
void EarleyParser::widen_row(std::size_t row, std::uint64_t tok) {
  if (row >= row_infos_.size()) return;
  RowInfo& ri = row_infos_[row];
  ri.first_token = std::min(ri.first_token, tok);
  ri.last_token = std::max(ri.last_token, tok);
}

namespace {
// Token indexes are kept as 32 bits, and a larger one is treated as an internal failure.
std::uint32_t token_index_u32(std::uint64_t ti) {
  if (ti > 0xFFFFFFFFull) throw InternalFailure("called `Result::unwrap()` on an `Err` value");
  return static_cast<std::uint32_t>(ti);
}
}  // namespace

// Pushes copies of the top entry carrying all but the last byte of s, then ends the lexeme
// directly without the DFA. In definitive mode every byte is recorded and credited to the current
// token.
Result<void> EarleyParser::push_bytes_as_lexeme(LexemeIdx lexeme, std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    LexerState copy = top();
    copy.byte = static_cast<std::uint8_t>(s[i]);
    lexer_stack_.push_back(copy);
  }
  if (definitive_) {
    bytes_.append(s);
    for (std::size_t i = 0; i < s.size(); ++i) byte_token_indexes_.push_back(token_index_u32(token_index_));
  }
  if (!push_lexeme(LexemeEnd{LexemeMatch{LexemeMatch::Single, lexeme}, std::nullopt, false}))
    return std::unexpected(parse_error("failed to advance parser after adding bytes ignoring lexer"));
  if (definitive_) widen_row(top().row_idx, token_index_);
  return {};
}

// Returns how many bytes must be taken back after a stop match, and 0 otherwise. c0 counts the
// bytes already credited to tokens. r0 is the last row starting at or before c0, or row 0 when
// none does.
Result<std::size_t> EarleyParser::apply_token_inner(std::string_view s, TokenId t) {
  check_bytes();
  const lattix::TokenTrie& trie = env_->trie();
  const std::size_t c0 = byte_token_indexes_.size();
  std::size_t r0 = 0;
  for (std::size_t r = num_rows() - 1; r >= 1; --r)
    if (row_infos_[r].start_byte <= c0) {
      r0 = r;
      break;
    }
  // Fast path, taken only when the token brings its exact vocabulary bytes and no forced bytes are
  // waiting: a token-range lexeme swallows the whole token. The lookup is first probed between
  // trie_started and trie_finished, then repeated outside them before pushing.
  if (t < trie.vocab_size() && s == trie.token_bytes(t) && c0 == bytes_.size()) {
    trie_started();
    const auto found = token_range_lexeme(t);
    trie_finished();
    if (found) {
      widen_row(top().row_idx, token_index_);
      lexer_stack_flush_position_ = 0;
      const auto again = token_range_lexeme(t);
      if (!again) throw InternalFailure("assertion failed: token_range_lexeme found the lexeme again");
      VANTRO_TRY(push_bytes_as_lexeme(*again, s));
      if (lexer_stack_flush_position_ != 0) {
        if (lexer_stack_flush_position_ + 1 >= lexer_stack_.size())
          throw InternalFailure("assertion failed: self.lexer_stack_flush_position + 1 < self.lexer_stack.len()");
        lexer_stack_.erase(lexer_stack_.begin() + static_cast<std::ptrdiff_t>(lexer_stack_flush_position_));
      }
      check_bytes();
      return 0;
    }
  }
  bool row_unchanged = false;
  bool reference_done = false;
  // Each byte either extends bytes_ as a definitive push, or must equal a byte already forced at
  // that index. An index past bytes_ is an internal failure.
  for (std::size_t k = 0; k < s.size() && !reference_done; ++k) {
    const auto b = static_cast<std::uint8_t>(s[k]);
    const std::size_t i = byte_token_indexes_.size();
    if (i == bytes_.size()) {
      widen_row(top().row_idx, token_index_);
      const std::uint32_t prev_row = top().row_idx;
      const auto [ok, bt] = push_byte_definitive(b);
      if (!ok)
        return std::unexpected(
            parse_error(fmt::format("token {} doesn't satisfy the grammar; byte {} fails parse", vantro::display::quoted(lossy(s)),
                                    quoted_byte(b))));
      // On a stop match the count also covers the token's bytes after this one. Example: a 3-byte
      // token with bt=2 at k=1 returns 2+1=3. Token indexes are trimmed to match bytes_.
      if (bt > 0) {
        if (byte_token_indexes_.size() > bytes_.size()) byte_token_indexes_.resize(bytes_.size());
        return bt + (s.size() - k - 1);
      }
      row_unchanged = top().row_idx == prev_row;
    } else if (i < bytes_.size()) {
      const auto f = static_cast<std::uint8_t>(bytes_[i]);
      // A forced 0xFF starts a token reference. If this token's id equals the referenced id, all
      // 1+length reference bytes are credited to it and the byte loop ends.
      if (f == 0xFF) {
        const auto u = trie.token_id(s);
        const auto ref = lattix::parse_bracketed_token_id(std::string_view(bytes_).substr(i + 1));
        if (u && ref && ref->second == *u) {
          for (std::size_t j = 0; j < 1 + ref->first; ++j) byte_token_indexes_.push_back(token_index_u32(token_index_));
          reference_done = true;
          row_unchanged = false;
          continue;
        }
      }
      if (f != b)
        return std::unexpected(parse_error(fmt::format("token {} doesn't satisfy the grammar; forced bytes: got {}; applying {}",
                                                       vantro::display::quoted(lossy(s)), quoted_byte(f), quoted_byte(b))));
      row_unchanged = false;
    } else {
      throw InternalFailure("assertion failed: applied_idx == self.bytes.len()");
    }
    byte_token_indexes_.push_back(token_index_u32(token_index_));
  }
  // Token ranges of the rows the token touched.
  for (std::size_t r = r0; r <= top().row_idx && r < row_infos_.size(); ++r) {
    if (row_infos_[r].start_byte < c0) {
      widen_row(r, token_index_);
    } else {
      row_infos_[r].first_token = row_infos_[r].last_token = token_index_;
    }
  }
  // Token limits: a lexeme still open after this token may have used up its tokens.
  if (row_unchanged && (spec().has_max_tokens || grammar_stack_.size() > 1)) {
    std::vector<LexemeClass> closing;
    for (std::uint32_t f = rows_[top().row_idx].grammar_frame; f != 0 && grammar_stack_[f].token_limit <= token_index_ + 1;
         f = grammar_stack_[f].parent)
      closing.push_back(grammar_stack_[f].cls);
    const std::uint64_t first = row_infos_[top().row_idx].first_token;
    const std::uint64_t spent = token_index_ + 1 > first ? token_index_ + 1 - first : 0;
    const StateDesc& d = dfa().state_desc(top().lexer_state);
    auto kept = lattix::TokenSet::alloc(spec().lexemes().size());
    bool dropped = false;
    for (std::size_t l = 0; l < spec().lexemes().size(); ++l) {
      if (!d.possible.contains(static_cast<TokenId>(l))) continue;
      const LexemeInfo& info = spec().lexeme(static_cast<LexemeIdx>(l));
      if (std::find(closing.begin(), closing.end(), info.lexeme_class) != closing.end() || info.max_tokens <= spent) {
        dropped = true;
      } else {
        kept.allow(static_cast<TokenId>(l));
      }
    }
    if (dropped) {
      // Narrows the lexer state to the kept lexemes. If none survive, the lexeme is forced to end
      // now, and a failure there returns 0 without an error.
      const StateID y = dfa().state_for_lexeme_subset(top().lexer_state, kept);
      if (!y.is_dead()) {
        lexer_stack_.back().lexer_state = y;
      } else {
        const auto [ok, bt] = push_byte_definitive(std::nullopt);
        if (bt != 0) throw InternalFailure("assertion failed: bt == 0");
        if (!ok) return 0;
      }
    }
  }
  const Row& tr = rows_[top().row_idx];
  const std::uint64_t row_items = tr.item_end - tr.item_start;
  // A row with too many items is an error, because each row's item count grows with right
  // recursion.
  if (row_items > limits_.row_item_limit)
    return std::unexpected(parse_error(fmt::format(
        "Current row has {} items; max is {}; consider making your grammar left-recursive if it's right-recursive", row_items,
        limits_.row_item_limit)));
  check_bytes();
  return 0;
}

// Flushes the pending lexeme, then looks in the current row for an item from origin 0 whose rules
// entry at rhs_ptr is 0 and whose left-hand side is the start symbol.
bool EarleyParser::state_is_accepting() {
  if (!flush_lexer()) return false;
  const CGrammar& g = *grammar_;
  const Row& r = rows_[top().row_idx];
  for (std::uint32_t i = r.item_start; i < r.item_end; ++i) {
    const Item it = items_[i];
    if (g.rules[it.rhs_ptr()] == 0 && it.origin() == 0 && g.lhs_of(it.rhs_ptr()) == g.start_symbol) return true;
  }
  return false;
}

// Repeatedly finds the one byte the grammar allows next and pushes it definitively. It stops at an
// accepting state, a choice, a dead state or a failed push. Nothing is done when bytes_ has not
// grown since the last run, and items_per_step bounds the work.
void EarleyParser::force_bytes_inner() {
  check_bytes();
  if (bytes_.size() == forced_bytes_len_) return;
  item_budget_end_ = stats_.all_items + limits_.items_per_step;
  using Tag = vexil::NextByte::Tag;
  for (;;) {
    trie_started();
    if (state_is_accepting()) {
      trie_finished();
      break;
    }
    // Cuts the lexer stack back to trie_lexer_depth_, dropping entries the accepting check may
    // have flushed in.
    lexer_stack_.resize(trie_lexer_depth_);
    const StateID p = top().lexer_state;
    if (p.flag()) throw InternalFailure("assertion failed: !state.has_lowest_match()");
    vexil::NextByte nb = dfa().next_byte_of_state(p);
    const bool greedy = !dfa().state_desc(p).greedy_accepting.empty();
    std::optional<std::uint8_t> forced;
    // Without a greedy accept, a Forced hint from the DFA is trusted directly. A greedily
    // accepting state could also end its lexeme here, so forced hints become open ones and
    // candidate bytes are tried through the parser.
    if (!greedy && nb.tag() == Tag::Forced) {
      forced = nb.byte1();
    } else if (nb.tag() != Tag::Dead) {
      if (greedy && nb.tag() == Tag::ForcedEnd) nb = vexil::NextByte::open();
      if (greedy && nb.tag() == Tag::Forced) nb = vexil::NextByte::open_with(nb.byte1());
      auto accepted = [&](std::uint8_t b) {
        if (!try_push_byte(b)) return false;
        pop_bytes(1);
        return true;
      };
      // If both hinted bytes pass, no byte is forced. Otherwise all 256 bytes are tried in turn
      // from the hint, or from 32 without one, and the scan stops at the second byte accepted.
      // Example: a start of 97 tries 97..255, then 0..96.
      bool two_choices = false;
      unsigned start = 32;
      if (nb.tag() == Tag::OpenWithTwo) {
        if (accepted(nb.byte1()) && accepted(nb.byte2())) two_choices = true;
        start = nb.byte1();
      } else if (nb.tag() == Tag::OpenWith) {
        start = nb.byte1();
      }
      if (!two_choices && nb.tag() != Tag::ForcedEnd) {
        std::optional<std::uint8_t> cand;
        bool ambiguous = false;
        for (unsigned k = 0; k < 256; ++k) {
          const auto b = static_cast<std::uint8_t>((start + k) & 0xFF);
          if (!accepted(b)) continue;
          if (cand) {
            ambiguous = true;
            break;
          }
          cand = b;
        }
        if (!ambiguous) forced = cand;
      }
    }
    trie_finished();
    if (!forced) break;
    // A forced 0xFF starts a token reference. It is forced only when every possible lexeme has
    // single-id ranges naming one and the same id, and then that id's reference bytes are pushed.
    if (*forced != 0xFF) {
      const auto [ok, bt] = push_byte_definitive(*forced);
      if (bt != 0) throw InternalFailure("assertion failed: bt == 0");
      if (!ok) break;
      continue;
    }
    if (has_pending_lexeme_bytes()) throw InternalFailure("assertion failed: !s.has_pending_lexeme_bytes()");
    const StateDesc& d = dfa().state_desc(top().lexer_state);
    std::optional<TokenId> u;
    bool consistent = true;
    for (std::size_t l = 0; l < spec().lexemes().size() && consistent; ++l) {
      if (!d.possible.contains(static_cast<TokenId>(l))) continue;
      for (const auto& [a, b] : spec().lexeme(static_cast<LexemeIdx>(l)).token_ranges) {
        if (a != b || (u && *u != a)) {
          consistent = false;
          break;
        }
        u = a;
      }
    }
    if (!consistent || !u) break;
    bool rejected = false;
    for (char c : lattix::TokenTrie::token_reference_bytes(*u)) {
      const auto [ok, bt] = push_byte_definitive(static_cast<std::uint8_t>(c));
      if (bt != 0) throw InternalFailure("assertion failed: bt == 0");
      if (!ok) {
        rejected = true;
        break;
      }
    }
    if (rejected) break;
  }
  // The over-budget message is kept only if no error was recorded before it.
  if (stats_.all_items > item_budget_end_ && !error_text_)
    error_text_ = fmt::format("Too many items (limit {}; {}); try avoiding single-byte/short lexemes", limits_.items_per_step,
                              "ff_tokens");
  item_budget_end_ = std::numeric_limits<std::uint64_t>::max();
  check_bytes();
  // Records how far forcing got, so the next call returns early if no bytes were added.
  forced_bytes_len_ = bytes_.size();
}

// Counts how many leading tokens the parser would accept, pushing bytes only speculatively. q
// walks over bytes already forced. An EOS token counts only when every forced byte is used and the
// state accepts, and it always ends the scan.
std::size_t EarleyParser::validate_tokens_inner(std::span<const TokenId> tokens) {
  check_bytes();
  trie_started();
  const lattix::TokenTrie& trie = env_->trie();
  const auto eos = trie.eos_tokens();
  std::size_t q = byte_token_indexes_.size();
  std::size_t count = 0;
  for (TokenId t : tokens) {
    if (std::find(eos.begin(), eos.end(), t) != eos.end()) {
      if (q == bytes_.size() && state_is_accepting()) ++count;
      break;
    }
    if (q == bytes_.size()) {
      const std::size_t len = lexer_stack_.size();
      // A token covered by a token-range lexeme is taken whole as its reference bytes.
      if (auto lex = token_range_lexeme(t)) {
        if (!push_bytes_as_lexeme(*lex, lattix::TokenTrie::token_reference_bytes(t)))
          throw InternalFailure("assertion failed: ok.is_ok()");
        ++count;
        continue;
      }
      // No lexeme matched, so this drops any entries the flush inside token_range_lexeme pushed.
      lexer_stack_.resize(len);
    }
    // When a token reference is forced at q, the token is compared through its reference bytes
    // rather than its text.
    const std::string s = q < bytes_.size() && static_cast<std::uint8_t>(bytes_[q]) == 0xFF
                              ? lattix::TokenTrie::token_reference_bytes(t)
                              : trie.decode_raw(std::span<const TokenId>(&t, 1));
    bool ok = true;
    for (char c : s) {
      if (q < bytes_.size()) {
        if (bytes_[q] != c) {
          ok = false;
          break;
        }
        ++q;
      } else if (!try_push_byte(static_cast<std::uint8_t>(c))) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    ++count;
  }
  trie_finished();
  return count;
}

}  // namespace quadrel
