/*
 * Tests the YAML reader against the test_schema.hpp records and the generic Value and YamlGeneric
 * forms. The areas covered are null and boolean spellings, scalar typing, numbers out of range,
 * alias replay budgets, nesting and document limits, root forms, tags and repeated keys, and the
 * size cap of read_document_file. Most cases build input text and compare the exact text from
 * yaml_error, including its key-path prefix and its line and column. Passing cases check the
 * values read instead.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "test_schema.hpp"

using namespace vantro::document;
using namespace testschema;

namespace {

// Joins n copies of s with sep only between them. For example, repeat("*a", 3, ", ") gives "*a,
// *a, *a", and n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n, std::string_view sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Only ~, null, Null, NULL, an empty value, or a !!null tag over one of these leave origin absent.
// Other casings, quoted forms and !!str stay strings and fail as a Point. A !!null tag over any
// other text fails without a position.
TEST(YamlOptional, NullWordsAndTags) {
  struct Case {
    const char* value;  // written after "origin:"
    const char* expected;  // nullptr: absent
  };
  const Case cases[] = {
      {"", nullptr},
      {" ~", nullptr},
      {" null", nullptr},
      {" Null", nullptr},
      {" NULL", nullptr},
      {" !!null null", nullptr},
      {" !!null ~", nullptr},
      {" nULL", "origin: origin: invalid type: string \"nULL\", expected struct Point at line 2 column 9"},
      {" 'null'", "origin: origin: invalid type: string \"null\", expected struct Point at line 2 column 9"},
      {" \"~\"", "origin: origin: invalid type: string \"~\", expected struct Point at line 2 column 9"},
      {" !!str ~", "origin: origin: invalid type: string \"~\", expected struct Point at line 2 column 9"},
      {" !!null", "origin: invalid value: string \"\", expected null"},
      {" !!null none", "origin: invalid value: string \"none\", expected null"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("name: x\norigin:") + c.value + "\n";
    auto r = read_yaml<Doc>(text);
    if (!c.expected) {
      ASSERT_TRUE(r) << text << " -> " << r.error().text();
      EXPECT_EQ(r->origin, std::nullopt) << text;
    } else {
      EXPECT_EQ(r ? std::string("(read)") : r.error().text(), c.expected) << text;
    }
  }
  // Inside a nested mapping the invalid-null failure takes that mapping's position.
  using LooseMap = std::map<std::string, Loose>;
  EXPECT_EQ(yaml_error<LooseMap>("a:\n  flag: !!null q\n"),
            "a.flag: a: invalid value: string \"q\", expected null at line 2 column 3");
}

// Only true and false in lower, capitalized and upper case are booleans. Words such as yes and on,
// the quoted "true", 1 and mixed casings are all refused.
TEST(YamlScalars, BooleanWords) {
  struct Case {
    const char* value;
    int expected;  // 1 true, 0 false, -1 refused
  };
  const Case cases[] = {{"true", 1}, {"True", 1}, {"TRUE", 1}, {"false", 0}, {"False", 0}, {"FALSE", 0},
                        {"yes", -1}, {"\"true\"", -1}, {"1", -1}, {"on", -1}, {"tRUE", -1}};
  for (const auto& c : cases) {
    auto r = read_yaml<Loose>(std::string("flag: ") + c.value);
    if (c.expected < 0) {
      ASSERT_FALSE(r) << c.value;
      // "flag: " is six characters, so the refused value starts at column 7.
      EXPECT_NE(r.error().text().find("expected a boolean at line 1 column 7"), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->flag, c.expected == 1) << c.value;
    }
  }
  EXPECT_EQ(yaml_error<Loose>("flag: yes"), "flag: flag: invalid type: string \"yes\", expected a boolean at line 1 column 7");
  EXPECT_EQ(yaml_error<Loose>("flag: \"true\""),
            "flag: flag: invalid type: string \"true\", expected a boolean at line 1 column 7");
}

// 0x1F reads as 31, 18446744073709551615 is the largest u64, 2.0 stays floating point rather than
// an integer, '' is an empty string, and x: 1 inside the flow sequence is a one-pair map.
TEST(YamlScalars, Typing) {
  auto v = read_yaml<Value>("[1, -2, 1.5, true, ~, 'x', 0x1F, 18446744073709551615, -.inf, 2.0, '', x: 1]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& items = v->items();
  EXPECT_EQ(items[0].as_u64(), 1u);
  EXPECT_EQ(items[1].as_i64(), -2);
  EXPECT_EQ(items[2].as_f64(), 1.5);
  EXPECT_TRUE(items[3].as_bool());
  EXPECT_TRUE(items[4].is_null());
  EXPECT_EQ(items[5].text(), "x");
  EXPECT_EQ(items[6].as_u64(), 31u);
  EXPECT_EQ(items[7].as_u64(), 18446744073709551615ull);
  EXPECT_EQ(items[8].as_f64(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(msg::describe(items[9], Syntax::Yaml), "floating point `2.0`");
  EXPECT_EQ(items[10].kind(), Value::Kind::String);
  EXPECT_EQ(items[11].kind(), Value::Kind::Map);
  // Strings read any scalar as written.
  auto s = read_yaml<std::vector<std::string>>("[1.50, ~, true, '', x]");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::string>{"1.50", "~", "true", "", "x"}));
}

TEST(YamlScalars, NumbersBeyondTheirRange) {
  // Beyond the double range: refused where the document is read, as in JSON; never a wrong value.
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case refused[] = {
      {"scale: 1e400\n", "number out of range at line 1 column 8"},
      {"scale: -1e309\n", "number out of range at line 1 column 8"},
      {"name: x\nscale: " + std::string(401, '9') + "\n", "number out of range at line 2 column 8"},
      {"scale: 0x1" + std::string(260, '0') + "\n", "number out of range at line 1 column 8"},
      {"[1, 123456789e305]", "number out of range at line 1 column 5"},
      {"1e400: x\n", "number out of range"},
  };
  // Each case must give the same error whether read as a Doc or as a Value. A run of 401 nines
  // exceeds about 1.8e308, 0x1 followed by 260 zeros is 2^1040, and 123456789e305 is about
  // 1.2e313. "scale: " puts the number at column 8, and "[1, " puts the second item at column 5.
  for (const auto& c : refused) {
    EXPECT_EQ(yaml_error<Doc>(c.text), c.expected) << c.text;
    EXPECT_EQ(yaml_error<Value>(c.text), c.expected) << c.text;
  }
  // Quoted or !!str-tagged forms stay text.
  auto s = read_yaml<std::vector<std::string>>("['1e400', !!str 1e400, \"0x1ffffffffffffffffff\"]");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)[0], "1e400");
  // Beyond 64 bits but within the double range: the nearest float; below it: zero.
  auto v = read_yaml<Value>("[0x10000000000000000, 0o2000000000000000000000, 18446744073709551616, "
                            "-9223372036854775809, 1e-400, -1e-400, " + std::string(300, '1') + "]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& items = v->items();
  EXPECT_EQ(items[0].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(items[1].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(items[2].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(items[3].as_f64(), -9223372036854775808.0);
  EXPECT_EQ(items[4].as_f64(), 0.0);
  EXPECT_EQ(items[5].as_f64(), 0.0);
  EXPECT_GT(items[6].as_f64(), 1e299);
  // Messages show the value read, not zero.
  EXPECT_EQ(yaml_error<Doc>("name: x\nlimit: 0x10000000000000000\n"),
            "limit: limit: invalid type: floating point `18446744073709552000.0`, expected u64 at line 2 column 8");
  // The generic reader refuses the same numbers.
  EXPECT_EQ(read_yaml_generic("a: 1e400\n").error().text(), "number out of range at line 1 column 4");
}

// In big, a 1 MiB scalar is replayed 1000 times, about 1 GiB, and it fails whether read as a
// Value, a map of Values, strings or the generic form. In many, a 100-item list is replayed 30000
// times, 3 million nodes. Loose skips every key and reads big. In fair, 1000 bytes replayed 50
// times is 50,000 bytes and reads.
TEST(YamlAliases, ReplayedBytesAndNodesAreBudgeted) {
  // A large scalar aliased many times: the bytes replayed are counted, not only the nodes.
  std::string big = "a: &a " + std::string(1 << 20, 'x') + "\nb: [" + repeat("*a", 1000, ", ") + "]\n";
  EXPECT_NE(yaml_error<Value>(big).find("repetition limit exceeded"), std::string::npos);
  using Entries = std::map<std::string, Value>;
  EXPECT_NE(yaml_error<Entries>(big).find("repetition limit exceeded"), std::string::npos);
  auto strings = read_yaml<std::map<std::string, std::vector<std::string>>>("b: [&b " + std::string(1 << 20, 'x') + "]" +
                                                                           "\nc: [" + repeat("*b", 1000, ", ") + "]\n");
  ASSERT_FALSE(strings);
  EXPECT_NE(strings.error().text().find("repetition limit exceeded"), std::string::npos);
  EXPECT_FALSE(read_yaml_generic(big));
  // Many aliases of a list: replayed nodes are bounded by the document's own size, however many
  // alias events the document holds.
  std::string many = "a: &a [" + repeat("1", 100, ", ") + "]\nb: [" + repeat("*a", 30000, ", ") + "]\n";
  EXPECT_NE(yaml_error<Value>(many).find("repetition limit exceeded"), std::string::npos);
  EXPECT_FALSE(read_yaml_generic(many));
  auto lists = read_yaml<std::map<std::string, std::vector<std::vector<std::uint32_t>>>>(
      "a: [[1]]\nb: [&b [" + repeat("1", 100, ", ") + "]]\nc: [" + repeat("*b", 30000, ", ") + "]\n");
  ASSERT_FALSE(lists);
  EXPECT_NE(lists.error().text().find("repetition limit exceeded"), std::string::npos);
  // Passing over aliases copies nothing and costs no bytes.
  EXPECT_TRUE(read_yaml<Loose>(big));
  // Reuse within the document's own size reads.
  std::string fair = "a: &a " + std::string(1000, 'x') + "\nb: [" + repeat("*a", 50, ", ") + "]\n";
  EXPECT_TRUE(read_yaml<Value>(fair));
  EXPECT_TRUE(read_yaml_generic(fair));
}

// origin aliases an anchored ~, so it reads as absent like a literal null, and the aliased point
// is copied into both entries. A missing anchor's message starts with "unknown anchor". An alias
// inside its own anchored node fails.
TEST(YamlAliases, FollowedAndNullThroughAliasIsAbsent) {
  auto d = read_yaml<Doc>("name: &n x\nlimit: &nothing ~\norigin: *nothing\npoints: [&p {x: 1, y: 2}, *p]\n");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->origin, std::nullopt);
  EXPECT_EQ(d->points, (std::vector<Point>{{1, 2}, {1, 2}}));
  EXPECT_EQ(yaml_error<Doc>("name: *missing\n").find("unknown anchor"), 0u);
  // An alias to a node that is not complete yet is no alias.
  EXPECT_FALSE(read_yaml<Value>("&a [*a]"));
}

// Level a holds 9 strings and each of the eight levels b to i repeats the one before 9 times, so i
// alone expands to 9^9 = 387,420,489 strings. The tagged copy puts the same levels beside kind:
// leaf in a Step. The quadratic case replays 2000 items 2000 times, 4 million nodes.
TEST(YamlAliases, BombsFailWithTheRepetitionLimit) {
  // Exponential: nine levels of nine aliases each.
  std::string laughs = "a: &a [" + repeat("lol", 9, ", ") + "]\n";
  for (char c = 'b'; c <= 'i'; ++c)
    laughs += std::string(1, c) + ": &" + c + " [" + repeat(std::string("*") + char(c - 1), 9, ", ") + "]\n";
  EXPECT_EQ(yaml_error<Value>(laughs).find("repetition limit exceeded"), 0u) << yaml_error<Value>(laughs);
  // Read by a record that only passes over the keys, the same document costs nothing.
  EXPECT_TRUE(read_yaml<Loose>(laughs));
  // Under a tagged value the bomb is buffered and fails the same way.
  std::string tagged = "- {kind: leaf, a: &a [" + repeat("lol", 9, ", ") + "]";
  for (char c = 'b'; c <= 'i'; ++c)
    tagged += std::string(", ") + c + ": &" + c + " [" + repeat(std::string("*") + char(c - 1), 9, ", ") + "]";
  tagged += "}\n";
  EXPECT_NE(yaml_error<std::vector<Step>>(tagged).find("repetition limit exceeded"), std::string::npos)
      << yaml_error<std::vector<Step>>(tagged);
  // Quadratic: one large anchored node aliased many times.
  std::string quadratic = "a: &a [" + repeat("x", 2000, ", ") + "]\nb: [" + repeat("*a", 2000, ", ") + "]\n";
  EXPECT_NE(yaml_error<Value>(quadratic).find("repetition limit exceeded"), std::string::npos);
  // Modest reuse stays within the limits.
  EXPECT_TRUE(read_yaml<Value>("a: &a [1, 2, 3]\nb: [*a, *a, *a]\n"));
}

// 128 nested brackets read and 129 fail, reported at column 129, the 129th bracket. 100000 open
// brackets fail at the same point, so nothing past it is nested.
TEST(YamlLimits, NestingAndDocuments) {
  EXPECT_TRUE(read_yaml<Value>(std::string(128, '[') + std::string(128, ']')));
  EXPECT_EQ(yaml_error<Value>(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  // Very deep input fails cleanly, without exhausting the stack.
  EXPECT_EQ(yaml_error<Value>(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string block;
  // Each line is a block sequence entry indented by i % 200 spaces, giving deep block nesting; the
  // test only requires that reading fails.
  for (int i = 0; i < 100000; ++i) block += std::string(static_cast<std::size_t>(i % 200), ' ') + "- \n";
  EXPECT_NE(yaml_error<Value>(block), "(read)");
  EXPECT_EQ(yaml_error<Value>("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_NE(yaml_error<Value>("a: [1, 2\n").find(" at line "), std::string::npos);
  // Depth through aliases is limited too.
  std::string deep = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: " + std::string(100, '[') +
                     "*a" + std::string(100, ']') + "\n";
  // The anchored node is 100 levels deep and its alias sits under 100 more, 200 in all, past the
  // 128 allowed.
  EXPECT_NE(yaml_error<Value>(deep).find("recursion limit exceeded"), std::string::npos);
}

// An empty document reads as a record with every default. A sequence or null root is refused
// without a position.
TEST(YamlRecords, EmptyDocumentAndRootForms) {
  auto l = read_yaml<Loose>("");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Loose{});
  EXPECT_EQ(yaml_error<Doc>("- a\n"), "invalid type: sequence, expected struct Doc");
  EXPECT_EQ(yaml_error<Doc>("~"), "invalid type: unit value, expected struct Doc");
  // A key written as a number is its text.
  EXPECT_EQ(yaml_error<Doc>("name: x\n1: y\n").substr(0, 24), "1: unknown field `1`, ex");
}

// A custom tag keeps its name without the leading ! and wraps the tagged node as its one item, a
// bare ! keeps "!", and !!str makes a string. Among the duplicate keys, ~ and null are the same
// null key, and true and True the same boolean key.
TEST(YamlGenericValue, TagsAndRepeatedKeys) {
  auto v = read_yaml_generic("a: !retired {x: 1}\nb: ! 2\nc: !!str 3\n");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->entries[0].second.kind, YamlGeneric::Kind::Tagged);
  EXPECT_EQ(v->entries[0].second.text, "retired");
  EXPECT_EQ(v->entries[0].second.items[0].kind, YamlGeneric::Kind::Map);
  EXPECT_EQ(v->entries[1].second.text, "!");
  EXPECT_EQ(v->entries[2].second.kind, YamlGeneric::Kind::String);
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a: 1\nb:\n  x: 1\n  x: 2\n", "b: duplicate entry with key \"x\" at line 4 column 3"},
      {"~: 1\nnull: 2\n", "duplicate entry with null key at line 2 column 1"},
      {"true: 1\nTrue: 2\n", "duplicate entry with key `true` at line 2 column 1"},
      {"5: 1\n5: 2\n", "duplicate entry with key 5 at line 2 column 1"},
      {"[1]: a\n[1]: b\n", "duplicate entry in YAML map at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_yaml_generic(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
  // Five levels of nine aliases expand to 9^5 = 59,049 strings, which the generic reader refuses.
  EXPECT_FALSE(read_yaml_generic("a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                                 "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                                 "e: [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n"));
}

// A 5000-byte file passes a cap of 5000 and fails one of 4999 with the full message. A missing
// path fails with "cannot open". The file is removed afterwards.
TEST(DocumentFiles, SizeCap) {
  std::string path = ::testing::TempDir() + "/vantro-document-size-cap.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string body(5000, ' ');
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  EXPECT_TRUE(read_document_file(path, 5000));
  auto big = read_document_file(path, 4999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), path + " is larger than the 4999 bytes allowed for this document; shorten the file or "
                                       "check that the right file was given");
  EXPECT_NE(read_document_file(path + ".missing", 10).error().text().find("cannot open"), std::string::npos);
  std::remove(path.c_str());
}
