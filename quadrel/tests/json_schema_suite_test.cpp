// The published JSON Schema test suite (drafts 4, 6 and 7) as the judge of the schema compiler:
// every valid instance must be accepted in some member order, no invalid one in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json_internal.hpp"
#include "lark_acceptor.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "json/json_schema.hpp"
#include "vantro/document/json.hpp"

using namespace quadrel;
namespace doc = vantro::document;
namespace fs = std::filesystem;

namespace {

// The suite's fixed install location; both tests skip when it is absent.
const fs::path kSuite = "/usr/share/json-schema-test-suite/tests";

// Compact texts of one value, one per member order of its objects (at most `cap`).
std::vector<std::string> texts(const doc::JsonValue& v, std::size_t cap = 48) {
  using K = doc::JsonValue::Kind;
  // Objects add one variant per member order, and arrays combine their elements' variants; each
  // list is capped at cap entries.
  switch (v.kind()) {
    case K::Null: return {"null"};
    case K::Bool: return {v.as_bool() ? "true" : "false"};
    case K::U64: return {std::to_string(v.as_u64())};
    case K::I64: return {std::to_string(v.as_i64())};
    case K::F64: {
      const double d = v.as_f64();
      // Integral doubles below 1e15 print without a fraction, so 1.0 becomes "1".
      if (d == std::floor(d) && std::fabs(d) < 1e15) return {fmt::format("{}", static_cast<long long>(d))};
      return {fmt::format("{}", d)};
    }
    case K::String: {
      std::string s;
      json::write_json_string(s, v.as_string());
      return {s};
    }
    case K::Array: {
      // Cross product of the variants gathered so far with each element's variants, cut off at
      // cap.
      std::vector<std::string> acc{"["};
      bool first = true;
      for (const auto& x : v.as_array()) {
        std::vector<std::string> next;
        for (const auto& a : acc)
          for (const auto& t : texts(x, cap))
            if (next.size() < cap) next.push_back(a + (first ? "" : ",") + t);
        acc = std::move(next);
        first = false;
      }
      for (auto& a : acc) a += "]";
      return acc;
    }
    case K::Object: {
      const auto& o = v.as_object();
      std::vector<std::size_t> order(o.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::vector<std::string> out;
      // Member orders are permuted only for objects of at most 4 members; larger objects keep
      // their stored order. {"a":1,"b":2} gives two texts, one per order.
      do {
        std::vector<std::string> acc{"{"};
        bool first = true;
        for (std::size_t i : order) {
          std::string key;
          json::write_json_string(key, o[i].first);
          std::vector<std::string> next;
          for (const auto& a : acc)
            for (const auto& t : texts(o[i].second, cap))
              if (next.size() < cap) next.push_back(a + (first ? "" : ",") + key + ":" + t);
          acc = std::move(next);
          first = false;
        }
        for (auto& a : acc)
          if (out.size() < cap) out.push_back(a + "}");
      } while (o.size() <= 4 && std::next_permutation(order.begin(), order.end()));
      return out;
    }
  }
  // Reached only for a kind the switch does not handle.
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Calls `fn(name, schema, tests)` for every test group of drafts 4, 6 and 7 in file order; a schema
// naming no "$schema" gets its draft's meta-schema.
template <class Fn>
void for_each_suite_group(Fn&& fn) {
  // Each draft's directory paired with the meta-schema URI given to schemas that name none.
  const std::pair<const char*, const char*> drafts[] = {
      {"draft4", "http://json-schema.org/draft-04/schema#"},
      {"draft6", "http://json-schema.org/draft-06/schema#"},
      {"draft7", "http://json-schema.org/draft-07/schema#"},
  };
  for (const auto& [dir, meta] : drafts) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kSuite / dir))
      if (e.path().extension() == ".json") files.push_back(e.path());
    // Sorted so groups are visited in a fixed order.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string text = read_file(file);
      auto parsed = doc::parse_json(text);
      ASSERT_TRUE(parsed) << file;
      const doc::JsonValue groups = doc::to_value_tree(*parsed);
      for (const auto& group : groups.as_array()) {
        doc::JsonValue schema = *group.find("schema");
        // The "$schema" member is placed first; boolean schemas are passed on unchanged.
        if (schema.kind() == doc::JsonValue::Kind::Object && !schema.find("$schema")) {
          auto o = schema.as_object();
          o.insert(o.begin(), {"$schema", doc::JsonValue::string(meta)});
          schema = doc::JsonValue::object(std::move(o));
        }
        // The group name reads "draft/file: description"; instance names append " / description".
        fn(fmt::format("{}/{}: {}", dir, file.filename().string(), group.find("description")->as_string()), schema,
           group.find("tests")->as_array());
      }
    }
  }
}

// Cases where the grammar's reading differs from a validator's, with the reason.
// Before draft 2019-09 a "$ref" replaced its sibling keywords; the reader intersects them.
const std::set<std::string> kKnownDeviations = {
    "draft4/ref.json: ref overrides any sibling keywords / ref valid, maxItems ignored",
    "draft6/ref.json: ref overrides any sibling keywords / ref valid, maxItems ignored",
    "draft7/ref.json: ref overrides any sibling keywords / ref valid, maxItems ignored",
};

// A schema the compiler refuses is counted and skipped. An instance agrees when acceptance of any
// of its texts matches the suite's valid flag, and disagreements outside kKnownDeviations are
// reported after the summary line.
TEST(JsonSchemaSuite, CompiledGrammarsAgreeWithTheSuite) {
  if (!fs::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  std::size_t schemas = 0, refused = 0, passed = 0, deviations = 0;
  std::vector<std::string> unexpected;
  for_each_suite_group([&](const std::string& gname, const doc::JsonValue& schema, const doc::JsonValue::Array& tests) {
    ++schemas;
    GrammarBuilder b{std::nullopt, EarleyLimits{}};
    auto start = json::compile_json_schema(b, doc::to_buffered(schema), {});
    if (!start) {
      ++refused;
      // Setting this variable prints why each refused schema was refused.
      if (std::getenv("QUADREL_SUITE_VERBOSE")) std::cout << gname << ": " << start.error().display() << "\n";
      return;
    }
    lark_testing::Acceptor acceptor(b.grammar(), b.lexer_spec(), *start);
    for (const auto& t : tests) {
      const bool valid = t.find("valid")->as_bool();
      bool accepted = false;
      for (const auto& s : texts(*t.find("data")))
        if (acceptor.accepts(s)) {
          accepted = true;
          break;
        }
      const std::string name = gname + " / " + t.find("description")->as_string();
      if (accepted == valid) {
        ++passed;
      } else if (kKnownDeviations.contains(name)) {
        ++deviations;
      } else {
        unexpected.push_back(fmt::format("{} (valid: {})", name, valid));
      }
    }
  });
  std::cout << fmt::format("suite: {} schemas, {} refused, {} instances agree, {} known deviations\n", schemas, refused,
                           passed, deviations);
  for (const auto& u : unexpected) ADD_FAILURE() << u;
}

// A small vocabulary: every byte, some JSON pieces and an end-of-sequence special token.
lattix::TokEnvHandle suite_env() {
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.push_back(std::string(1, static_cast<char>(b)));
  for (const char* w : {"{\"", "\":", "\",\"", "true", "false", "null", "\"}", "},", "],", "[1", "12", "0.", "e+", "foo", "bar",
                        "\"a", "\\u"})
    words.push_back(w);
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  return std::make_shared<lattix::TrieTokEnv>(std::move(*lattix::TokenTrie::from_words(info, words)), false);
}

// The token parser over the suite: each valid instance, tokenized greedily, has every token in
// the mask before it and ends accepting; no invalid instance is accepted whole.
TEST(JsonSchemaSuite, TokenParserAgreesWithTheSuite) {
  if (!fs::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  const auto env = suite_env();
  auto ctx = ParserContext::create(env, {});
  ASSERT_TRUE(ctx);
  (*ctx)->stderr_log_level = 0;
  std::size_t schemas = 0, refused = 0, passed = 0, deviations = 0, valid_checked = 0;
  std::vector<std::string> unexpected;
  for_each_suite_group([&](const std::string& gname, const doc::JsonValue& schema, const doc::JsonValue::Array& tests) {
    ++schemas;
    // Any schema whose compiled matcher starts in error is counted as refused.
    Matcher base(TokenParser::from_grammar_with_context(**ctx, top_level_from_json_schema(doc::to_buffered(schema))));
    if (base.is_error()) {
      ++refused;
      return;
    }
    for (const auto& t : tests) {
      const bool valid = t.find("valid")->as_bool();
      std::optional<std::vector<TokenId>> whole;
      for (const auto& s : texts(*t.find("data"))) {
        // An instance text counts as accepted only if every token of its greedy tokenization
        // validates, every token consumes, and the matcher ends accepting; the first text that
        // passes is kept.
        std::vector<TokenId> toks = env->tokenize_bytes(s);
        Matcher m = base.clone();
        auto n = m.validate_tokens(toks);
        if (!n || *n != toks.size()) continue;
        if (!m.consume_tokens(toks)) continue;
        auto acc = m.is_accepting();
        if (acc && *acc) {
          whole = std::move(toks);
          break;
        }
      }
      const std::string name = gname + " / " + t.find("description")->as_string();
      // For valid instances the kept tokens are replayed one by one, so that compute_mask is
      // checked against the validate_tokens path.
      if (whole && valid) {
        // Token by token: each token in the mask computed before it.
        Matcher m = base.clone();
        for (TokenId tok : *whole) {
          auto mask = m.compute_mask();
          if (!mask || !mask->contains(tok)) {
            unexpected.push_back(fmt::format("{}: token {} not in the mask", name, tok));
            break;
          }
          // A failing ASSERT returns from this lambda, leaving the rest of the group's instances
          // unchecked.
          ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&tok, 1))) << name << ": " << m.error_text();
        }
        auto mask = m.compute_mask();
        // After the last token, the end-of-sequence token must be in the mask.
        if (!mask || !mask->contains(env->trie().info().eos_id)) unexpected.push_back(name + ": end not accepting");
        ++valid_checked;
      }
      // Whole acceptance must match the valid flag, with the same deviation list as the grammar
      // test.
      if (whole.has_value() == valid) {
        ++passed;
      } else if (kKnownDeviations.contains(name)) {
        ++deviations;
      } else {
        unexpected.push_back(fmt::format("{} (valid: {})", name, valid));
      }
    }
  });
  std::cout << fmt::format("token parser suite: {} schemas, {} refused, {} instances agree ({} valid fed token by token), {} known "
                           "deviations\n",
                           schemas, refused, passed, valid_checked, deviations);
  for (const auto& u : unexpected) ADD_FAILURE() << u;
}

}  // namespace
