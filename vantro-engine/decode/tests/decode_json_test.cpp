/*
 * Checks the incremental JSON scanner and the completion constraint built on it. scan_json_prefix
 * yields a JsonScanState when the text can still grow into a single JSON value, and
 * is_complete_json_value says whether it already is one. json_scan_feed advances a state piece by
 * piece, and json_prefix_extends tests a continuation against a saved state without altering it.
 * The constraint tests require JsonCompletionConstraint's mask to equal a rescan of the text plus
 * each candidate.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantro/engine/decode/chain.hpp"
#include "vantro/engine/decode/json_scan.hpp"

namespace vantro::engine::decode {
namespace {

// Each row pairs a text with two answers: prefix means some continuation could still make it one
// JSON value, and complete means it already is one. "1." is a prefix but not complete because a
// digit must follow the point. "01" is never a prefix because of the leading zero. "{} x" fails
// because only whitespace may follow a finished value. The no-break, ideographic and em space rows
// show that these count as whitespace too.
TEST(JsonPrefix, PrefixAndCompletenessTable) {
  struct Case {
    std::string text;
    bool prefix;
    bool complete;
  } cases[] = {
      {"", true, false},
      {"  \n\t", true, false},
      {"{", true, false},
      {"{\"ke", true, false},
      {"{}  ", true, true},
      {"[]\n", true, true},
      {"{} x", false, false},
      {"[] []", false, false},
      {"12", true, true},
      {"0", true, true},
      {"1.5e3", true, true},
      {"1.", true, false},
      {"1e", true, false},
      {"1e+", true, false},
      {"-", true, false},
      {"-0", true, true},
      {"01", false, false},
      {"[1,]", false, false},
      {"{\"a\":1,}", false, false},
      {"nul", true, false},
      {"nulx", false, false},
      {"null", true, true},
      {"[true, false, null]", true, true},
      {"\"a\x01\"", false, false},
      {"\"\\u00aF\"", true, true},
      {"\"\\uZ", false, false},
      {"\"\\q\"", false, false},
      {"\xC2\xA0{\"a\"\x0B:\xE3\x80\x80[1, 2.5e-3, {\"b\": \"\xC3\xA9\"}]}", true, true},  // no-break space, VT, U+3000
      {"{\"a\" 1}", false, false},
      {"{1:2}", false, false},
      {"[1 2]", false, false},
      {"{\"a\":[1,{\"b\":2}]", true, false},
      {"[12", true, false},
      {"\"abc", true, false},
      {"\xFF", false, false},
      {"\"\xC3", false, false},  // a text ending inside a UTF-8 sequence is not valid UTF-8
      {"\"\xED\xA0\x80\"", false, false},  // an encoded surrogate
      {"\xE2\x80\x83 5", true, true},  // em space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_json_prefix(c.text).has_value(), c.prefix) << "[" << c.text << "]";
    EXPECT_EQ(is_complete_json_value(c.text), c.complete) << "[" << c.text << "]";
  }
}

TEST(JsonPrefix, FeedingInPiecesEqualsFeedingWhole) {
  const std::string texts[] = {"{\"a\": [1, 2.5e-3, {\"b\": \"\xC3\xA9\\u00e9\"}], \"c\": null}",
                               "[true,false,-0.5E+2,\"x\\\\\"]", "\xE3\x80\x80 123"};
  for (const auto& text : texts) {
    const auto whole = scan_json_prefix(text);
    ASSERT_TRUE(whole) << text;
    // Every cut from 0 to the full length is tried, so some cuts split an escape, a number or the
    // two bytes of \xC3\xA9.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      JsonScanState state;
      // scan_json_prefix rejects "\"\xC3" in the table, yet feeding a piece that stops inside a
      // UTF-8 sequence must succeed. So the state has to carry the partial sequence into the next
      // piece.
      ASSERT_TRUE(json_scan_feed(state, text.substr(0, cut)));
      ASSERT_TRUE(json_scan_feed(state, text.substr(cut)));
      // Equal states, not just two successes, show that the split point leaves no trace.
      EXPECT_EQ(state, *whole) << text << " cut " << cut;
      // The saved state of the first piece answers for the rest without changing.
      JsonScanState head;
      json_scan_feed(head, text.substr(0, cut));
      const JsonScanState saved = head;
      // head must still equal its copy afterwards, which lets one saved state test many candidates
      // in turn.
      EXPECT_TRUE(json_prefix_extends(head, text.substr(cut)));
      EXPECT_EQ(head, saved);
    }
  }
}

// Random concatenations of JSON fragments: the saved-state check agrees with a full rescan.
TEST(JsonPrefix, ExtensionOfASavedStateAgreesWithRescanning) {
  // The pieces include lone halves of a two-byte UTF-8 character, a backslash and "u" for escapes,
  // and "x" for invalid text, so both outcomes occur often.
  const std::vector<std::string> pieces = {"{", "}", "[", "]", "\"", "\"a", "b\"", ":", ",", " ", "1", "0", ".",
                                           "e", "-", "+", "nu", "ll", "true", "f", "\\", "u", "00", "\xC3", "\xA9",
                                           "]}", "{\"k\":", "\n", "x"};
  std::mt19937 gen(5);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  int agreements = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    const int n = static_cast<int>(gen() % 8);
    for (int i = 0; i < n; ++i) text += pieces[pick(gen)];
    JsonScanState state;
    // When the base text is already rejected, extended is forced false. Appending cannot repair an
    // invalid prefix, so the rescan must be false too.
    const bool ok = json_scan_feed(state, text);
    for (const auto& more : pieces) {
      const bool rescanned = scan_json_prefix(text + more).has_value();
      const bool extended = ok && json_prefix_extends(state, more);
      ASSERT_EQ(extended, rescanned) << "[" << text << "] + [" << more << "]";
      agreements += rescanned;
    }
  }
  // More than 1000 accepted extensions must occur, so the comparison cannot pass only because
  // nearly every random text fails early.
  EXPECT_GT(agreements, 1000);
}

// --- the JSON completion constraint ----------------------------------------------------------

std::vector<Candidate> candidates_of(const std::vector<std::string>& texts, const std::vector<TokenId>& eos) {
  // Each text becomes a Candidate whose id is its index, flagged as end-of-sequence when that id
  // appears in eos.
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto id = static_cast<TokenId>(i);
    out.push_back({texts[i], id, std::find(eos.begin(), eos.end(), id) != eos.end()});
  }
  return out;
}

TEST(JsonCompletionConstraint, UnfinishedArrayAllowsOnlyValidContinuations) {
  const std::vector<std::string> vocab = {"<eos>", "1", "]", "}", "", ",", " 2]", "x", "\"s\""};
  const auto cands = candidates_of(vocab, {0});
  JsonCompletionConstraint constraint;
  const std::vector<TokenId> none;
  // The mask follows the text in the context; both id lists are empty. Against "[1, 2": "1" gives
  // "[1, 21", "]" closes the array and "," waits for a value. " 2]" would give "[1, 2 2]" and is
  // refused.
  auto allowed = constraint.allowed_tokens({none, none, "[1, 2", 0}, cands);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, (std::vector<bool>{false, true, true, false, false, true, false, false, false}));
  // Nothing generated yet: empty text is not a complete value, so end-of-sequence waits; "{" may start one.
  const std::vector<std::string> opening = {"<eos>", "{", "", "}"};
  allowed = constraint.allowed_tokens({none, none, "", 0}, candidates_of(opening, {0}));
  ASSERT_TRUE(allowed);
  // The empty candidate is refused even though appending it would keep a valid prefix.
  EXPECT_EQ(*allowed, (std::vector<bool>{false, true, false, false}));
  // Once the value is complete, end-of-sequence (and trailing whitespace) are allowed.
  allowed = constraint.allowed_tokens({none, none, "[1, 2]", 0}, cands);
  ASSERT_TRUE(allowed);
  // After the complete "[1, 2]" every other candidate is refused, since only whitespace may follow
  // a finished value.
  EXPECT_EQ(*allowed, (std::vector<bool>{true, false, false, false, false, false, false, false, false}));
}

// Random walks of up to 30 steps compare each mask entry with its rule. End-of-sequence is allowed
// exactly when the text is complete. Any other token is allowed exactly when it is non-empty and
// text plus token is still a prefix.
TEST(JsonCompletionConstraint, SavedScanGivesTheSameMaskAsRescanningEveryCandidate) {
  const std::vector<std::string> vocab = {"<eos>", "{", "}", "[", "]", "\"", "\"key\"", ":", ",", " ", "1", "0",
                                          ".5", "e3", "-", "null", "true", "fal", "se", "\\n", "\xC3\xA9", "", "x",
                                          "]}", "\"a\":", "}}"};
  const auto cands = candidates_of(vocab, {0});
  std::mt19937 gen(9);
  JsonCompletionConstraint constraint;
  for (int request = 0; request < 40; ++request) {
    std::string text;
    for (int step = 0; step < 30; ++step) {
      const std::vector<TokenId> none;
      const auto allowed = constraint.allowed_tokens({none, none, text, 0}, cands);
      ASSERT_TRUE(allowed);
      std::vector<std::size_t> choices;
      for (std::size_t i = 0; i < vocab.size(); ++i) {
        bool expected;
        if (i == 0) {
          expected = is_complete_json_value(text);
        } else {
          expected = !vocab[i].empty() && scan_json_prefix(text + vocab[i]).has_value();
        }
        ASSERT_EQ((*allowed)[i], expected) << "[" << text << "] + [" << vocab[i] << "]";
        // End-of-sequence is never picked, so each walk keeps growing one value and stops only
        // when no other token fits.
        if ((*allowed)[i] && i != 0) choices.push_back(i);
      }
      if (choices.empty()) break;
      text += vocab[choices[gen() % choices.size()]];
    }
  }
}

}  // namespace
}  // namespace vantro::engine::decode
