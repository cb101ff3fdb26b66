/*
 * Exercises the lexer automaton built from a LexerSpec and the memo of subtree positions, one
 * behaviour per test. A test declares its lexemes through the Spec helper, builds a RegexVec or a
 * Lexer, and picks a start state for a set of lexeme indices. It then steps bytes with walk and
 * reads the flags and descriptions of the states it reaches. Limit tests keep each RegexVec in its
 * own block, because hitting a state or fuel limit leaves that automaton in an error state. Fuel
 * tests also read back the EarleyLimits they passed in, since building a lexer lowers the initial
 * fuel held there.
 */
#include <gtest/gtest.h>

#include "lattix/tok_env.hpp"
#include <fmt/format.h>

#include <vector>

#include "quadrel/regexvec.hpp"

using namespace quadrel;
using vexil::RegexAst;

namespace {

// Test-side builder around a LexerSpec: its constructor reserves lexeme 0, so every index returned
// by rx is at least 1.
struct Spec {
  LexerSpec spec;
  Spec() { EXPECT_TRUE(spec.new_lexeme_class(RegexAst::no_match()).has_value()); }  // lexeme 0: the skip
  // Greedy lexemes go through add_lexeme; lazy ones go through add_lexeme_with_stop with an
  // empty-string stop and the lazy flag set. Both allow unlimited tokens, and the result is
  // dereferenced, so the pattern must be accepted by the spec.
  LexemeIdx rx(const std::string& pattern, bool lazy = false) {
    if (lazy) return *spec.add_lexeme_with_stop("", RegexAst::regex(pattern), RegexAst::empty_string(), true, UNLIMITED_TOKENS, false);
    return *spec.add_lexeme("", RegexAst::regex(pattern), false, std::nullopt, UNLIMITED_TOKENS);
  }
  // Only the initial lexer fuel is changed; every other limit keeps its default.
  RegexVec vec(std::uint64_t fuel = 1000000) {
    EarleyLimits limits;
    limits.initial_lexer_fuel = fuel;
    return *to_regex_vec(spec, limits);
  }
  // Sized by the spec's current lexeme count, so call it after all lexemes are added or later
  // indices will not fit.
  lattix::TokenSet set(std::initializer_list<LexemeIdx> ids) const {
    auto s = lattix::TokenSet::alloc(spec.lexemes().size());
    for (auto i : ids) s.allow(i);
    return s;
  }
};

// Does not stop at DEAD; this relies on DEAD stepping only to itself, as the next test checks.
StateID walk(RegexVec& v, StateID s, std::string_view bytes) {
  for (char c : bytes) s = v.transition(s, static_cast<std::uint8_t>(c));
  return s;
}

TEST(RegexVec, DeadStatesAndSharing) {
  Spec s;
  const LexemeIdx abd = s.rx("a(b|c)d");
  // A token-range lexeme over no ranges can match nothing, so a set holding only it gives DEAD,
  // just as the empty set does.
  const LexemeIdx empty = *s.spec.add_token_range_lexeme("", {});
  RegexVec v = s.vec();
  EXPECT_EQ(v.state_for_lexeme_set(s.set({})), StateID::DEAD);
  EXPECT_EQ(v.state_for_lexeme_set(s.set({empty})), StateID::DEAD);
  for (unsigned b : {0u, unsigned('a')}) EXPECT_EQ(v.transition(StateID::DEAD, static_cast<std::uint8_t>(b)), StateID::DEAD);
  EXPECT_FALSE(v.subsume_possible(StateID::DEAD));
  const StateID s0 = v.state_for_lexeme_set(s.set({abd}));
  // After "ab" and "ac" the only thing left to match is "d", so both walks must end in one shared
  // state.
  EXPECT_EQ(walk(v, s0, "ab"), walk(v, s0, "ac"));
  EXPECT_TRUE(v.state_desc(walk(v, s0, "abd")).lazy_accepting.has_value());
  EXPECT_EQ(walk(v, s0, "abx"), StateID::DEAD);
}

TEST(RegexVec, AcceptingLists) {
  Spec s;
  // The two lazy lexemes differ only in their digit range, so "x3" is a full match for both.
  const LexemeIdx a = s.rx("a"), ab = s.rx("ab"), lazy1 = s.rx("x[0-9]", true), lazy2 = s.rx("x[0-5]", true);
  RegexVec v = s.vec();
  const StateID both = v.state_for_lexeme_set(s.set({a, ab}));
  const StateID after_a = walk(v, both, "a");
  EXPECT_FALSE(after_a.flag());  // "a" matches, but "ab" is still alive
  EXPECT_EQ(v.state_desc(after_a).greedy_accepting, std::vector<LexemeIdx>{a});
  // After "a", one lexeme has matched with no bytes looked past it, so the lookahead is 0; at the
  // start nothing has matched yet, so there is no lookahead length.
  EXPECT_EQ(v.possible_lookahead_len_of_state(after_a), 0u);
  EXPECT_EQ(v.possible_lookahead_len_of_state(both), std::nullopt);
  const StateID after_ab = walk(v, both, "ab");
  EXPECT_TRUE(after_ab.flag());  // every live lexeme matched and can take no more bytes
  EXPECT_EQ(*v.state_desc(after_ab).lazy_accepting, std::vector<LexemeIdx>{ab});
  const StateID lz = walk(v, v.state_for_lexeme_set(s.set({lazy1, lazy2})), "x3");
  ASSERT_TRUE(lz.flag());
  EXPECT_EQ(*v.state_desc(lz).lazy_accepting, (std::vector<LexemeIdx>{lazy1, lazy2}));
  // Both lexemes must begin with 'a', so that byte is forced; after it, 'b' may follow or the
  // token may end here, hence open.
  EXPECT_EQ(v.next_byte_of_state(both), vexil::NextByte::forced('a'));
  EXPECT_EQ(v.next_byte_of_state(after_a), vexil::NextByte::open_with('b'));
}

TEST(RegexVec, TokenReferencesWin) {
  Spec s;
  // Ids 1 through 5 form a single range; the lazy lexeme matches the same bytes that are walked
  // below, so both lexemes accept at the end.
  const auto range = *s.spec.add_token_range_lexeme("", {{1, 5}});
  std::vector<RegexAst> parts;
  parts.push_back(RegexAst::byte(0xFF));
  parts.push_back(RegexAst::literal("[3]"));
  const auto lazy = *s.spec.add_lexeme_with_stop("", RegexAst::concat(std::move(parts)), RegexAst::empty_string(), true,
                                                 UNLIMITED_TOKENS, false);
  RegexVec v = s.vec();
  const StateID end = walk(v, v.state_for_lexeme_set(s.set({range, lazy})), "\xFF[3]");
  ASSERT_TRUE(end.flag());
  EXPECT_TRUE(v.state_desc(end).token_ref_accepting);
  // Only the token-range lexeme is listed, even though the lazy lexeme also matched these bytes.
  EXPECT_EQ(*v.state_desc(end).lazy_accepting, std::vector<LexemeIdx>{range});
}

TEST(RegexVec, Limits) {
  Spec s;
  const auto word = s.rx("[a-z]+[0-9]*");
  {
    RegexVec v = s.vec();
    const StateID s0 = v.state_for_lexeme_set(s.set({word}));
    // Room for exactly one more state: stepping on 'q' creates it, and the next new state is
    // refused. At that point num_states equals the maximum, which is why both numbers in the
    // expected message are the same.
    v.set_max_states(v.num_states() + 1);
    const StateID next = v.transition(s0, 'q');
    EXPECT_NE(next, StateID::DEAD);
    EXPECT_EQ(v.alpha_size(), 0u);
    // The '1' transition needs a state that would go over the limit, so it resolves to DEAD and
    // the limit error is recorded.
    EXPECT_EQ(v.transition(next, '1'), StateID::DEAD);
    EXPECT_EQ(v.limit_error(), fmt::format("too many states: {} >= {}", v.num_states(), v.num_states()));
    EXPECT_TRUE(v.stats().error);
  }
  {
    RegexVec v = s.vec();
    const StateID s0 = v.state_for_lexeme_set(s.set({word}));
    // With no fuel left, the transition still returns a real state rather than MISSING; running
    // out is reported through limit_error and the stats.
    v.set_fuel(0);
    EXPECT_NE(v.transition(s0, 'q'), StateID::MISSING);
    EXPECT_EQ(v.alpha_size(), 0u);
    EXPECT_EQ(v.limit_error(), "too many expressions constructed");
    EXPECT_NE(v.stats().display().find("ERROR"), std::string::npos);
  }
  Spec hard;
  // Every word in [a-z]+ also belongs to [a-z]*, so this intersection with a complement matches
  // nothing; working that out takes fuel.
  hard.spec.add_lexeme("", RegexAst::and_([] {
                         std::vector<RegexAst> m;
                         m.push_back(RegexAst::regex("[a-z]+"));
                         m.push_back(RegexAst::not_(RegexAst::regex("[a-z]*")));
                         return m;
                       }()),
                       false, std::nullopt, UNLIMITED_TOKENS);
  EarleyLimits zero;
  zero.initial_lexer_fuel = 0;
  // Zero fuel is not enough for the relevance check, so building fails instead of returning an
  // automaton.
  auto failed = to_regex_vec(hard.spec, zero);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "fuel exhausted when checking relevance of lexemes (0)");
  EarleyLimits plenty;
  auto ok = to_regex_vec(hard.spec, plenty);
  ASSERT_TRUE(ok.has_value());
  // to_regex_vec subtracts the fuel it spends from the limits object it is given.
  EXPECT_LT(plenty.initial_lexer_fuel, EarleyLimits{}.initial_lexer_fuel);
  // Index 1 is the empty-language lexeme, reduced to NO_MATCH.
  EXPECT_EQ(ok->rx_list()[1], vexil::ExprRef::NO_MATCH);
}

// Every position of a bounded repetition farther from its bound than the horizon maps to one
// state, which steps to itself, so the walks of all those positions share its transitions; and
// each mapped state behaves like its position on every input up to the horizon.
TEST(RegexVec, PositionsPastTheHorizonShareOneState) {
  const struct {
    const char* pattern;
    const char* prefix;  // walked to the first position
    std::size_t far;     // positions this many steps in are still past the horizon
    bool loops;          // the shared state steps to itself (not while a minimum is still out of reach)
  } cases[] = {
      {"\"[a-z]{0,40}\"", "\"", 30, true},
      {"\"[a-z]{30,40}\"", "\"", 25, false},
      {"[a-z]{30,40}", "", 25, false},
      {"x([a-z][0-9]){2,25}", "xa1a1", 15, true},
      {"\"([a-z]|\\\\n){0,40}\"", "\"", 30, true},
  };
  // Horizon length used both for horizon_state and as the longest input tried in the comparison
  // below.
  constexpr std::uint32_t horizon = 5;
  // Covers the bytes the patterns use: letters, digits, quotes, backslash and the 'n' of an
  // escape.
  const std::string alphabet = "a1\"\\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Spec s;
    const auto lexeme = s.rx(c.pattern);
    RegexVec v = s.vec();
    StateID at = walk(v, v.state_for_lexeme_set(s.set({lexeme})), c.prefix);
    const StateID shared = v.horizon_state(at, horizon);
    EXPECT_NE(shared, at);
    // Patterns with digits repeat letter–digit pairs, so one position step takes "a1"; otherwise
    // it takes "a".
    const bool pairs = std::string(c.pattern).find("[0-9]") != std::string::npos;
    for (std::size_t k = 0; k < c.far; ++k) {
      EXPECT_EQ(v.horizon_state(at, horizon), shared) << "position " << k;
      at = walk(v, at, pairs ? "a1" : "a");
    }
    const StateID next = v.horizon_state(walk(v, shared, pairs ? "a1" : "a"), horizon);
    EXPECT_EQ(next == shared, c.loops);
    // On inputs up to the horizon, the shared state and a position far from the bound agree.
    const StateID pos = walk(v, v.state_for_lexeme_set(s.set({lexeme})), c.prefix);
    std::vector<std::string> inputs{""};
    // inputs grows while this loop runs, so indexing is used and w is a copy: push_back may
    // reallocate and invalidate iterators or references into the vector.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string w = inputs[i];
      const StateID x = walk(v, pos, w), y = walk(v, shared, w);
      EXPECT_EQ(x.is_dead(), y.is_dead()) << w;
      EXPECT_EQ(x.flag(), y.flag()) << w;
      if (!x.is_dead() && !y.is_dead()) {
        EXPECT_EQ(v.state_desc(x).greedy_accepting, v.state_desc(y).greedy_accepting) << w;
      }
      // Only live inputs shorter than the horizon are extended; with five bytes and a horizon of
      // 5, that is at most 5+25+…+3125 strings per case.
      if (w.size() < horizon && !x.is_dead())
        for (char ch : alphabet) inputs.push_back(w + ch);
    }
  }
}

TEST(RegexVec, Subsumption) {
  Spec s;
  const auto small = s.rx("[a-z]{1,3}"), big = s.rx("[a-z]*"), digits = s.rx("[0-9]{1,3}");
  RegexVec v = s.vec();
  // Every word of [a-z]{1,3} also matches [a-z]*, but no word of it matches [0-9]{1,3}.
  EXPECT_TRUE(v.check_subsume(v.state_for_lexeme_set(s.set({big})), small, 100000));
  EXPECT_FALSE(v.check_subsume(v.state_for_lexeme_set(s.set({digits})), small, 100000));
}

TEST(Lexer, FirstBytesPrecomputeAndStopLike) {
  Spec s;
  const auto ab = s.rx("ab");
  EarleyLimits limits;
  auto lx = Lexer::create(s.spec, limits);
  ASSERT_TRUE(lx.has_value());
  // Lexeme 0 never matches, so 'a' from "ab" is the only possible first byte.
  EXPECT_EQ(lx->first_bytes().count(), 1u);
  EXPECT_TRUE(lx->first_bytes().contains('a'));
  EXPECT_FALSE(lx->accepts_stop_like(StateID::DEAD));

  Spec t;
  const auto word = t.rx("[a-z]+ ?");
  // A greedy digit lexeme whose stop is ";".
  const auto stop = *t.spec.add_lexeme_with_stop("", RegexAst::regex("[0-9]+"), RegexAst::literal(";"), false, UNLIMITED_TOKENS, false);
  auto lexer = Lexer::create(t.spec, limits);
  ASSERT_TRUE(lexer.has_value());
  auto env = lattix::default_trie_tok_env();
  const auto lexemes = t.set({word, stop});
  // Walks the default token trie from the start state of these lexemes, filling in transitions
  // ahead of time.
  lexer->precompute((*env)->trie(), lexemes);
  RegexVec& v = lexer->dfa();
  const auto computed = v.stats().num_transitions;
  const StateID s0 = v.state_for_lexeme_set(lexemes);
  for (unsigned b = 0; b < 256; ++b) v.transition(s0, static_cast<std::uint8_t>(b));
  EXPECT_EQ(v.stats().num_transitions, computed);  // every single-byte token was walked already
  // Digits followed by their stop byte; "ab" instead reaches the word lexeme, which has no stop.
  const StateID digits = walk(v, s0, "12;");
  EXPECT_TRUE(lexer->accepts_stop_like(digits));
  EXPECT_FALSE(lexer->accepts_stop_like(walk(v, s0, "ab")));
  (void)ab;
}

// Building a lexer draws its first bytes' transitions from the initial fuel, after the relevance
// checks: with fuel for the checks alone it is refused with the limit, not built without bound;
// with enough it is built and leaves the rest.
TEST(Lexer, ConstructionStaysWithinTheInitialFuel) {
  Spec s;
  s.rx("([a-m][0-9]{3,30}|[h-z]x{2,40})+");
  EarleyLimits checks_only;
  ASSERT_TRUE(to_regex_vec(s.spec, checks_only).has_value());
  // Fuel spent on the relevance checks alone: the default amount minus what those checks left
  // behind.
  const std::uint64_t for_checks = EarleyLimits{}.initial_lexer_fuel - checks_only.initial_lexer_fuel;
  EarleyLimits tight;
  // Enough for the checks plus one more unit, so building the lexer's first-byte transitions runs
  // out and creation is refused.
  tight.initial_lexer_fuel = for_checks + 1;
  auto refused = Lexer::create(s.spec, tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "lexer construction failed (too many expressions constructed); either increase limits.initial_lexer_fuel or "
            "simplify the grammar");
  EarleyLimits enough;
  auto built = Lexer::create(s.spec, enough);
  ASSERT_TRUE(built.has_value());
  // Construction costs more than the checks, and the limits object keeps the remainder; the built
  // automaton holds that same remainder as its fuel.
  EXPECT_LT(enough.initial_lexer_fuel, checks_only.initial_lexer_fuel);
  EXPECT_EQ(built->dfa().fuel(), enough.initial_lexer_fuel);
}

}  // namespace

namespace {

// The positions of a found entry, from its runs or its bitmap.
std::vector<std::uint32_t> positions_of(const SubtreeMemo::Hit& hit) {
  // Run positions come first, then bitmap positions in ascending order: bit b of word k stands for
  // origin + 64k + b. For example, origin 37 with bits[0] == 1 gives {37}.
  std::vector<std::uint32_t> out;
  for (const SubtreeMemo::Run& r : hit.runs)
    for (std::uint32_t p = r.begin; p < r.end; ++p) out.push_back(p);
  for (std::size_t k = 0; k < hit.bits.size(); ++k)
    for (unsigned b = 0; b < 64; ++b)
      if (hit.bits[k] >> b & 1) out.push_back(hit.origin + static_cast<std::uint32_t>(k * 64 + b));
  return out;
}

// Entries kept as runs or as bitmaps (fragmented runs, runs crossing words, a start inside a
// word, a single position, long runs far apart) give back exactly the positions stored, for
// their own key only.
TEST(SubtreeMemo, EntriesGiveBackTheirPositions) {
  using Run = SubtreeMemo::Run;
  std::vector<Run> every_other, sparse;
  // 315 one-position runs, from 70 to 698 in steps of 2.
  for (std::uint32_t p = 70; p < 700; p += 2) every_other.push_back(Run{p, p + 1});
  // Twelve three-position runs, starting at 5, 9005, … up to 99005.
  for (std::uint32_t p = 5; p < 100000; p += 9000) sparse.push_back(Run{p, p + 3});
  const std::vector<std::vector<Run>> cases = {
      every_other,
      sparse,
      {{63, 65}},
      {{0, 64}, {65, 128}, {129, 130}},
      {{37, 38}},
      {{100, 300}, {301, 302}, {640, 1000}},
      {{3, 4}, {5, 6}, {7, 200}},
  };
  SubtreeMemo memo;
  // Keys differ only in the state index, c + 3; 1 and 40 stay fixed so the lookups below can
  // change one part at a time.
  for (std::size_t c = 0; c < cases.size(); ++c)
    memo.store(1, StateID::from_index(static_cast<std::uint32_t>(c + 3)), 40, cases[c]);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const auto hit = memo.find(1, StateID::from_index(static_cast<std::uint32_t>(c + 3)), 40);
    ASSERT_TRUE(hit.has_value());
    std::vector<std::uint32_t> want;
    for (const Run& r : cases[c])
      for (std::uint32_t p = r.begin; p < r.end; ++p) want.push_back(p);
    EXPECT_EQ(positions_of(*hit), want);
  }
  // Changing the third part, the first part, or the state each misses, so a lookup matches only on
  // its full key.
  EXPECT_FALSE(memo.find(1, StateID::from_index(3), 41).has_value());
  EXPECT_FALSE(memo.find(2, StateID::from_index(3), 40).has_value());
  EXPECT_FALSE(memo.find(1, StateID::from_index(200), 40).has_value());
}

}  // namespace
