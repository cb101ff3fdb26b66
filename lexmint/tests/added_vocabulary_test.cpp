/*
 * Tests the added-token layer. TokenMatcher is checked on leftmost-longest matching.
 * AddedVocabulary is checked on its matching rules (single-word, lstrip, rstrip), on tokens
 * matched on normalized versus raw text, on id assignment, and on refused additions. FakeModel
 * provides a string-to-id lookup and a vocabulary size through a ModelVocab view. The expected ids
 * show that new tokens are numbered from that size upward, so 100 by default. pieces() flattens a
 * split result into text and optional id, so each case can be compared against a literal list.
 */
#include <gtest/gtest.h>

#include <map>

#include "lexmint/added_vocabulary.hpp"

namespace lexmint {
namespace {

struct FakeModel {
  std::map<std::string, TokenId> vocab;
  std::size_t size = 100;
  // The lookup lambda captures this, so the returned view is only usable while the FakeModel
  // lives.
  ModelVocab view() const {
    return ModelVocab{[this](const std::string& s) -> std::optional<TokenId> {
                        auto it = vocab.find(s);
                        if (it == vocab.end()) return std::nullopt;
                        return it->second;
                      },
                      size};
  }
};

// Clears normalized so the token is matched against the raw input text.
AddedToken raw(std::string content) {
  AddedToken t;
  t.content = std::move(content);
  t.normalized = false;
  return t;
}

struct Piece {
  std::string text;
  std::optional<TokenId> id;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "«" << p.text << "»" << (p.id ? "#" + std::to_string(*p.id) : "");
}

// Besides collecting the pieces, checks that each matched split holds exactly one token whose
// value is the split's whole normalized text, starting at offset 0.
std::vector<Piece> pieces(const AddedVocabulary& v, const std::string& text, const NormalizerWrapper* n = nullptr) {
  auto p = v.split_and_normalize(n, text);
  EXPECT_TRUE(p);
  std::vector<Piece> out;
  for (const auto& s : p->splits()) {
    std::optional<TokenId> id;
    if (s.tokens) {
      EXPECT_EQ(s.tokens->size(), 1u);
      EXPECT_EQ((*s.tokens)[0].value, s.normalized.get());
      EXPECT_EQ((*s.tokens)[0].offsets, (Offsets{0, s.normalized.len()}));
      id = (*s.tokens)[0].id;
    }
    out.push_back({s.normalized.get(), id});
  }
  return out;
}

TEST(TokenMatcher, LeftmostLongestFirstOfIdenticalPatterns) {
  // Patterns 1 and 3 are identical. At start 1, "abc" wins over "ab" as the longer match and
  // reports the lower index, 1. The search resumes at 4 and finds "ab", pattern 0. An empty
  // pattern and an empty matcher both find nothing.
  TokenMatcher m({"ab", "abc", "b", "abc"}, {1, 2, 3, 4});
  auto found = m.find_all("xabcab");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pattern, 1u);
  EXPECT_EQ(found[0].start, 1u);
  EXPECT_EQ(found[0].end, 4u);
  EXPECT_EQ(found[1].pattern, 0u);
  EXPECT_TRUE(TokenMatcher({""}, {1}).find_all("abc").empty());
  EXPECT_TRUE(TokenMatcher().find_all("abc").empty());
}

TEST(AddedVocabulary, MatchingRules) {
  FakeModel model;
  struct Case {
    const char* name;
    std::vector<AddedToken> tokens;
    std::string text;
    std::vector<Piece> expected;
  };
  AddedToken single = raw("ab");
  single.single_word = true;
  AddedToken x = raw("[X]");
  x.single_word = true;
  AddedToken left = raw("<t>");
  left.lstrip = true;
  AddedToken right = raw("<t>");
  right.rstrip = true;
  AddedToken both = raw("<t>");
  both.lstrip = both.rstrip = true;
  // In "discarded match", the single-word "ab" is preceded by x and is dropped, yet the "b" it
  // covered is not matched by the other token either. In "lstrip never takes back", the first
  // token's rstrip has already taken the space, so the second token gets none.
  const std::vector<Case> cases = {
      {"empty input", {raw("<s>")}, "", {}},
      {"longest at leftmost start", {raw("<s>"), raw("<s>x")}, "a<s>xb", {{"a", {}}, {"<s>x", 101}, {"b", {}}}},
      {"discarded match consumes its text", {single, raw("b")}, "xab", {{"xab", {}}}},
      {"single word matched", {x}, "a [X] b", {{"a ", {}}, {"[X]", 100}, {" b", {}}}},
      {"single word glued", {x}, "a[X] b", {{"a[X] b", {}}}},
      {"lstrip", {left}, "a  <t>b", {{"a", {}}, {"  <t>", 100}, {"b", {}}}},
      {"rstrip", {right}, "a<t>  b", {{"a", {}}, {"<t>  ", 100}, {"b", {}}}},
      {"lstrip never takes back", {both}, "<t> <t>", {{"<t> ", 100}, {"<t>", 100}}},
      {"special mid-word", {raw("<|x|>")}, "ab<|x|>cd", {{"ab", {}}, {"<|x|>", 100}, {"cd", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddedVocabulary v;
    ASSERT_TRUE(v.add_tokens(c.tokens, model.view(), nullptr));
    EXPECT_EQ(pieces(v, c.text), c.expected);
  }
}

// The lowercase normalizer lets the normalized "Hello" match both "hello" and "HELLO". A raw token
// only matches the input as written: "<MASK>" is still found in uppercase, and raw "Hello" skips
// the lowercase "hello".
TEST(AddedVocabulary, NormalizedAndRawTokens) {
  FakeModel model;
  NormalizerWrapper lower = normalizers::Lowercase{};
  AddedVocabulary v;
  AddedToken hello;
  hello.content = "Hello";
  ASSERT_TRUE(v.add_tokens({hello, raw("<MASK>")}, model.view(), &lower));
  EXPECT_EQ(pieces(v, "hello HELLO", &lower), (std::vector<Piece>{{"hello", 100}, {" ", {}}, {"hello", 100}}));
  EXPECT_EQ(pieces(v, "A <MASK>", &lower), (std::vector<Piece>{{"a ", {}}, {"<MASK>", 101}}));
  AddedVocabulary raw_only;
  ASSERT_TRUE(raw_only.add_tokens({raw("Hello")}, model.view(), &lower));
  EXPECT_EQ(pieces(raw_only, "hello Hello", &lower), (std::vector<Piece>{{"hello ", {}}, {"Hello", 100}}));
  // Offsets of a normalized-side piece still point into the input.
  auto p = v.split_and_normalize(&lower, "xx HELLO");
  // The piece "hello" normalized from "HELLO" maps back to bytes 3..8 of the original input.
  EXPECT_EQ(p->splits()[1].normalized.offsets_original_full(), (Offsets{3, 8}));
}

TEST(AddedVocabulary, IdAssignment) {
  FakeModel model;
  model.vocab["K"] = 7;
  AddedVocabulary v;
  // add_tokens returns how many tokens were counted as added. Ids continue from the model size: A
  // is 100, B is 101.
  EXPECT_EQ(*v.add_tokens({raw("A"), raw("B")}, model.view(), nullptr), 2u);
  // K already has id 7 in the model, so it keeps that id but is still counted. D then gets 102,
  // which shows K used no new id.
  EXPECT_EQ(*v.add_tokens({raw("K")}, model.view(), nullptr), 1u);
  EXPECT_EQ(*v.add_tokens({raw("D")}, model.view(), nullptr), 1u);
  EXPECT_EQ(v.added_token_id("A"), 100u);
  EXPECT_EQ(v.added_token_id("B"), 101u);
  EXPECT_EQ(v.added_token_id("K"), 7u);
  EXPECT_EQ(v.added_token_id("D"), 102u);

  AddedVocabulary w;
  ASSERT_TRUE(w.add_tokens({raw("K"), raw("A"), raw("B")}, model.view(), nullptr));
  EXPECT_EQ(w.added_token_id("K"), 7u);
  EXPECT_EQ(w.added_token_id("A"), 100u);
  EXPECT_EQ(w.added_token_id("B"), 101u);

  FakeModel empty;
  empty.size = 0;
  AddedVocabulary e;
  // A model size of 0 makes the first new id 0.
  ASSERT_TRUE(e.add_tokens({raw("A"), raw("B")}, empty.view(), nullptr));
  EXPECT_EQ(e.added_token_id("A"), 0u);
  EXPECT_EQ(e.added_token_id("B"), 1u);

  // Equal tokens are ignored; the same content with other flags keeps its id and is counted.
  EXPECT_EQ(*e.add_tokens({raw("A"), raw("")}, empty.view(), nullptr), 0u);
  AddedToken special = raw("A");
  special.special = true;
  // The same content with a changed special flag is counted once and keeps its id 0, but it now
  // reports as special.
  EXPECT_EQ(*e.add_tokens({special}, empty.view(), nullptr), 1u);
  EXPECT_EQ(e.added_token_id("A"), 0u);
  EXPECT_TRUE(e.id_to_added().at(0).special);
  EXPECT_TRUE(e.is_special("A"));
  EXPECT_FALSE(e.is_special("B"));
  EXPECT_EQ(e.added_token_content(1), "B");
  EXPECT_FALSE(e.added_token_content(5));
  // token_to_id falls back to the model vocabulary for content that was never added.
  EXPECT_EQ(e.token_to_id("K", model.view()), 7u);
}

TEST(AddedVocabulary, RefusalsLeaveTheVocabularyUnchanged) {
  FakeModel model;
  // The size is the largest 32-bit value, so "last" takes that id and any further token has no id
  // left.
  model.size = 0xFFFFFFFFull;
  AddedVocabulary v;
  ASSERT_TRUE(v.add_tokens({raw("last")}, model.view(), nullptr));
  EXPECT_EQ(v.added_token_id("last"), 0xFFFFFFFFu);
  auto overflow = v.add_tokens({raw("next")}, model.view(), nullptr);
  ASSERT_FALSE(overflow);
  // The overflow error names the refused token in double quotes.
  EXPECT_NE(overflow.error().message.find("\"next\""), std::string::npos);
  EXPECT_FALSE(v.added_token_id("next"));

  FakeModel small;
  NormalizerWrapper clean = normalizers::BertNormalizer{true, false, false, false};
  AddedToken vanishing;
  vanishing.content = "\u200B";
  AddedVocabulary w;
  // Under this BertNormalizer setting the zero-width token normalizes to empty text. The whole
  // call is refused, so "<s>" is not added either: len stays 0 and "<s>" is not matched.
  auto empty = w.add_tokens({raw("<s>"), vanishing}, small.view(), &clean);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("normalizes to an empty text"), std::string::npos);
  EXPECT_EQ(w.len(), 0u);
  EXPECT_EQ(pieces(w, "<s>"), (std::vector<Piece>{{"<s>", {}}}));
}

}  // namespace
}  // namespace lexmint
