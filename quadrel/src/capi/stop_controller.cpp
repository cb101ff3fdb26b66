/*
 * Holds generated bytes back until they can no longer start a stop match or split a UTF-8
 * character. create folds the stop texts and stop regex into one lazy lexeme, "any text, then a
 * lookahead of the stop pattern", inside a DFA that copies share. commit_token runs each token's
 * bytes through that DFA. emit then hands out the safe prefix of pending_, with its UTF-8
 * repaired. Stop tokens end output at once, while special and unknown tokens flush everything and
 * restart the search.
 */
#include "capi/stop_controller.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quadrel/options.hpp"
#include "vantro/base/utf8.hpp"
#include "vexil/builder.hpp"

namespace quadrel::capi {

namespace {

// Where `b[0..end)` may be cut without splitting its last character: from the last byte back over
// continuation bytes to the character's first byte, kept only when complete.
std::size_t char_split(std::string_view b, std::size_t end) {
  // Example: for "a" followed by the first two bytes of a three-byte character with end=3, c steps
  // back to 1 and w is 3. Since 1+3 > 3, it returns 1 and the partial character stays held back.
  if (end == 0) return 0;
  std::size_t c = end - 1;
  while (c > 0 && vantro::utf8::is_continuation(static_cast<unsigned char>(b[c]))) --c;
  const std::size_t w = vantro::utf8::sequence_len(static_cast<unsigned char>(b[c]));
  return c + w > end ? c : c + w;
}

// Replaces invalid sequences. If to_valid itself fails, the text is dropped and an empty string is
// returned.
std::string as_text(std::string_view bytes) {
  auto v = vantro::utf8::to_valid(bytes, vantro::utf8::Policy::ReplaceMaximalSubpart);
  return v ? std::move(*v) : std::string();
}

}  // namespace

Result<StopController> StopController::create(lattix::TokEnvHandle env, std::vector<lattix::TokenId> stop_tokens,
                                              std::optional<std::string> stop_regex, std::vector<std::string> stop_texts) {
  StopController c;
  c.stop_tokens_ = std::move(stop_tokens);
  c.env_ = std::move(env);
  // With neither stop texts nor a regex, no lexer is built, and commit_token only holds back
  // incomplete characters.
  if (!stop_regex && stop_texts.empty()) return c;

  using vexil::RegexAst;
  RegexAst pattern = RegexAst::no_match();
  // When there are no stop texts, the check above guarantees stop_regex is set.
  if (stop_texts.empty()) {
    pattern = RegexAst::regex(*stop_regex);
  } else {
    std::vector<RegexAst> alts;
    for (auto& t : stop_texts) alts.push_back(RegexAst::regex(std::move(t)));
    // no_match stands in as the last alternative when there is no regex, so the alternation always
    // has one.
    alts.push_back(stop_regex ? RegexAst::regex(*stop_regex) : RegexAst::no_match());
    pattern = RegexAst::or_(std::move(alts));
  }
  std::vector<RegexAst> parts;
  // The leading "(?s:.*)" lets a stop match begin anywhere, newlines included. Wrapping the
  // pattern in a lookahead lets its length be read back from the accepting state.
  parts.push_back(RegexAst::regex("(?s:.*)"));
  parts.push_back(RegexAst::look_ahead(std::move(pattern)));
  vexil::RegexBuilder builder;
  auto expr = builder.mk(RegexAst::concat(std::move(parts)));
  if (!expr) return CapiError::fail(CapiError::Kind::Grammar, expr.error().display());

  const EarleyLimits limits;
  std::uint64_t fuel = limits.initial_lexer_fuel;
  // Lazy: the lexeme accepts as soon as the text ends with a stop match.
  auto dfa = RegexVec::create(builder.exprset(), {LexemeEntry{*expr, true}}, std::nullopt, fuel);
  if (!dfa) return CapiError::fail(CapiError::Kind::Grammar, dfa.error().display());
  dfa->set_max_states(limits.lexer_state_limit);
  // This set holds only lexeme 0, the single stop lexeme, and its DFA state is where every search
  // starts or restarts.
  auto one = lattix::TokenSet::alloc(1);
  one.allow(0);
  c.lexer_ = std::make_shared<SharedLexer>(std::move(*dfa));
  c.initial_ = c.lexer_->dfa.state_for_lexeme_set(one);
  c.state_ = c.initial_;
  return c;
}

std::string StopController::emit(std::size_t split) {
  std::string out = as_text(std::string_view(pending_).substr(0, split));
  pending_.erase(0, split);
  return out;
}

std::string StopController::commit_token(lattix::TokenId t) {
  // Once stopped, every later token yields empty text.
  if (is_stopped_) return {};
  // Takes the held-back bytes. Each path below either returns them as text or stores them back in
  // pending_.
  std::string b = std::move(pending_);
  pending_.clear();
  // A stop token releases what was held back but not its own bytes.
  if (std::find(stop_tokens_.begin(), stop_tokens_.end(), t) != stop_tokens_.end()) {
    is_stopped_ = true;
    return as_text(b);
  }
  const lattix::TokenTrie& trie = env_->trie();
  // Ids outside the vocabulary get no bytes and are treated as barriers below.
  const lattix::BytesView s = t < trie.vocab_size() ? trie.token_bytes(t) : lattix::BytesView{};
  if (s.empty() || static_cast<unsigned char>(s[0]) == lattix::SPECIAL_TOKEN_MARKER) {
    // Barriers: flush everything and restart the stop search.
    if (lexer_) state_ = initial_;
    // A token with no bytes is shown as "<[id]>". A special token is shown without its marker
    // byte.
    if (s.empty()) {
      b += fmt::format("<[{}]>", t);
    } else {
      b += s.substr(1);
    }
    return as_text(b);
  }
  // Without a lexer, everything up to the last complete character is shown.
  if (!lexer_) {
    b += s;
    pending_ = std::move(b);
    return emit(char_split(pending_, pending_.size()));
  }
  // The DFA is shared by copies, so it is advanced only under its mutex.
  std::lock_guard lock(lexer_->mutex);
  RegexVec& dfa = lexer_->dfa;
  for (char ch : s) {
    b.push_back(ch);
    state_ = dfa.transition(state_, static_cast<std::uint8_t>(ch));
    // A flagged state means the stop pattern just matched. Its length l is cut from the end of b,
    // and the rest of the token is dropped. Example: b="hi END" with l=3 returns "hi ".
    if (state_.flag()) {
      is_stopped_ = true;
      const std::uint64_t l = dfa.possible_lookahead_len_of_state(state_).value_or(dfa.state_desc(state_).lazy_lookahead_len);
      return l > b.size() ? std::string() : as_text(std::string_view(b).substr(0, b.size() - l));
    }
  }
  // k bytes at the end may still begin a stop match and stay pending. Example: pending "abc" with
  // k=1 emits "ab" and keeps "c", provided "b" ends a character.
  const std::uint64_t k = dfa.lookahead_len_of_state(state_);
  pending_ = std::move(b);
  if (k >= pending_.size()) return {};
  return emit(char_split(pending_, pending_.size() - k));
}

}  // namespace quadrel::capi
