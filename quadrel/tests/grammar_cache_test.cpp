// Grammars kept across requests of one parser context: a request that starts from the lexer an
// earlier request left behind computes the same masks as one that compiles afresh, and requests
// that differ in anything the compiled grammar depends on never share an entry.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "word_env.hpp"

using namespace quadrel;

namespace {

// Single bytes, then short words, quoted and spaced words and JSON punctuation, so that tokens
// cross string bounds and lexeme ends.
lattix::TokEnvHandle env() {
  static const lattix::TokEnvHandle e = [] {
    test::WordList w;
    auto add = [&](std::string t) { w.add(std::move(t)); };
    const std::string letters = "abcdefgh";
    for (char a : letters)
      for (char b : letters) {
        add(std::string{a, b});
        add(std::string{' ', a, b});
        add(std::string{'"', a, b});
        add(std::string{a, b, '"'});
        for (char c : letters) add(std::string{a, b, c, ' '});
      }
    for (const char* t : {"{\"", "\":\"", "\":", "\",\"", "\"}", "},", ":{\"", "12", "345", "true", "false", "abcdefgh abcdefgh"})
      add(t);
    return std::move(w).env();
  }();
  return e;
}

std::shared_ptr<ParserContext> context() {
  auto ctx = ParserContext::create(env(), {});
  EXPECT_TRUE(ctx.has_value());
  (*ctx)->stderr_log_level = 0;
  return *ctx;
}

TokenParser parser_for(const ParserContext& ctx, const char* type, const char* text) {
  auto g = top_level_from_constraint_type(type, text);
  EXPECT_TRUE(g.has_value());
  auto p = TokenParser::from_grammar_with_context(ctx, *g);
  EXPECT_TRUE(p.has_value()) << p.error().display();
  p->start_without_prompt();
  return std::move(*p);
}

// The masks along `document` (the last one after all of it).
std::vector<lattix::TokenSet> masks_along(TokenParser& p, const char* document) {
  std::vector<lattix::TokenSet> out;
  const auto doc = env()->tokenize_bytes(document);
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    auto m = p.compute_mask();
    EXPECT_TRUE(m.has_value()) << "step " << i << ": " << m.error().display();
    if (!m) break;
    out.push_back(*m);
    if (i == doc.size()) break;
    EXPECT_TRUE(m->contains(doc[i])) << "step " << i;
    if (!p.consume_token(doc[i])) break;
  }
  return out;
}

struct WalkCase {
  const char* name;
  const char* type;
  const char* text;
  const char* warm;  // walked by the first request, whose lexer stays behind
  const char* path;  // walked by a request from the cache and by one compiled afresh
};

const WalkCase kWalks[] = {
    {"bounded strings", "json",
     R"({"type":"object","properties":{"ab":{"type":"string","maxLength":6},"cd":{"type":"string","maxLength":30}},)"
     R"("required":["ab","cd"],"additionalProperties":false})",
     R"({"ab":"abc","cd":"abcdefgh abcdefgh abcdefgh"})", R"({"ab":"hgfedc","cd":"ab cd ef gh abc hab"})"},
    {"enums and nested objects", "json",
     R"({"type":"object","properties":{"kind":{"enum":["abc","abd","hh"]},"inner":{"type":"object","properties":{)"
     R"("name":{"type":"string","maxLength":12},"n":{"type":"integer","minimum":0,"maximum":999}},"required":["name","n"],)"
     R"("additionalProperties":false}},"required":["kind","inner"],"additionalProperties":false})",
     R"({"kind":"hh","inner":{"name":"abcdefgh abc","n":12}})", R"({"kind":"abd","inner":{"name":"ha","n":345}})"},
    {"bounded array of bounded strings", "json",
     R"({"type":"array","items":{"type":"string","minLength":2,"maxLength":5},"maxItems":4})", R"(["abcde","ab"])",
     R"(["ab","abc","hgfe","abcde"])"},
    {"counted regex", "regex", "(ab|cd){2,9} [a-h]{3,12}", "abababcdcdab abcdefghabcd", "cdab hhh"},
};

TEST(GrammarCache, RequestsFromTheCacheGiveTheMasksOfAFreshCompilation) {
  for (const WalkCase& c : kWalks) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    ParserContext uncached = *ctx;
    uncached.grammars = nullptr;
    {
      TokenParser first = parser_for(*ctx, c.type, c.text);
      masks_along(first, c.warm);
    }
    auto g = top_level_from_constraint_type(c.type, c.text);
    ASSERT_TRUE(g.has_value());
    const auto entry = ctx->grammars->find(GrammarCache::key_of(*g, ctx->limits, ctx->slices));
    ASSERT_NE(entry, nullptr);
    ASSERT_GT(entry->kept_states(), 2u);  // the first request left its lexer behind

    TokenParser cached = parser_for(*ctx, c.type, c.text);
    TokenParser fresh = parser_for(uncached, c.type, c.text);
    EXPECT_EQ(&cached.parser().grammar(), entry->grammar().get());
    EXPECT_NE(&fresh.parser().grammar(), entry->grammar().get());
    const auto a = masks_along(cached, c.path);
    const auto b = masks_along(fresh, c.path);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "step " << i;
  }
}

TEST(GrammarCache, DifferentRequestsNeverShareAnEntry) {
  const char* base = R"({"type":"object","properties":{"a":{"type":"string","maxLength":4},"b":{"maximum":1}}})";
  struct Pair {
    const char* name;
    const char* type_b;
    const char* text_b;
    EarleyLimits limits_b;
    std::vector<std::string> extra_b;
  };
  EarleyLimits fewer_states;
  fewer_states.lexer_state_limit = 1000;
  const Pair pairs[] = {
      {"another bound", "json", R"({"type":"object","properties":{"a":{"type":"string","maxLength":5},"b":{"maximum":1}}})", {}, {}},
      {"a float for an integer", "json",
       R"({"type":"object","properties":{"a":{"type":"string","maxLength":4},"b":{"maximum":1.0}}})", {}, {}},
      {"members in another order", "json",
       R"({"type":"object","properties":{"b":{"maximum":1},"a":{"type":"string","maxLength":4}}})", {}, {}},
      {"a duplicate member", "json",
       R"({"type":"object","properties":{"a":{"type":"string","maxLength":4},"b":{"maximum":1},"b":{"maximum":1}}})", {}, {}},
      {"other limits", "json", base, fewer_states, {}},
      {"an extra lexeme", "json", base, {}, {"[a-c]+"}},
  };
  auto a = top_level_from_constraint_type("json", base);
  ASSERT_TRUE(a.has_value());
  const std::string key_a = GrammarCache::key_of(*a, EarleyLimits{}, {});
  auto ctx = context();
  const TokenParser pa = parser_for(*ctx, "json", base);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    auto b = top_level_from_constraint_type(p.type_b, p.text_b);
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(GrammarCache::key_of(*b, p.limits_b, p.extra_b), key_a);
  }
  // Through the context: each different schema its own grammar, the same schema the same one.
  for (const Pair& p : pairs) {
    if (!p.extra_b.empty() || p.limits_b.lexer_state_limit != EarleyLimits{}.lexer_state_limit) continue;
    SCOPED_TRACE(p.name);
    const TokenParser pb = parser_for(*ctx, p.type_b, p.text_b);
    EXPECT_NE(&pb.parser().grammar(), &pa.parser().grammar());
  }
  const TokenParser again = parser_for(*ctx, "json", base);
  EXPECT_EQ(&again.parser().grammar(), &pa.parser().grammar());
  EXPECT_EQ(ctx->grammars->size(), 5u);
  // Two texts of one double that stand for different integers are different bounds.
  auto x = top_level_from_constraint_type("json", R"({"maximum":9007199254740992.0})");
  auto y = top_level_from_constraint_type("json", R"({"maximum":9007199254740993.0})");
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_NE(GrammarCache::key_of(*x, EarleyLimits{}, {}), GrammarCache::key_of(*y, EarleyLimits{}, {}));
}

TEST(GrammarCache, LeastRecentlyUsedEntryLeavesFirst) {
  GrammarCache cache(env(), 2);
  auto entry = [] { return std::make_shared<GrammarCacheEntry>(nullptr, 0, 100); };
  const auto a = cache.insert("a", entry());
  const auto b = cache.insert("b", entry());
  EXPECT_EQ(cache.insert("a", entry()), a);  // an entry already there stays
  EXPECT_EQ(cache.find("a"), a);             // and is now the most recently used
  cache.insert("c", entry());
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(cache.find("a"), a);
  EXPECT_NE(cache.find("c"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
