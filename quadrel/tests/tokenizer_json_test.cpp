// The C tokenizer's reading of tokenizer.json documents into token byte strings.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "capi/tokenizer_json.hpp"
#include "vantro/document/json.hpp"

namespace {

using quadrel::capi::read_tokenizer_json;

// ByteLevel decoding maps each vocabulary character back to one byte.
const char* const kByteLevel = R"("decoder": {"type": "ByteLevel"})";
// A Sequence that replaces U+2581 with a blank and decodes <0xHH> names through ByteFallback.
const char* const kFallback =
    R"("decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},)"
    R"( {"type": "ByteFallback"}, {"type": "Fuse"}]})";

// An empty decoder leaves the key out entirely, which the "no decoder" error case reads as null.
std::string doc(const std::string& decoder, const std::string& added, const std::string& vocab) {
  std::string d = "{";
  if (!decoder.empty()) d += decoder + ", ";
  d += R"("added_tokens": )" + added + R"(, "model": {"vocab": )" + vocab + "}}";
  return d;
}

// Each case gives some ids with their expected bytes, plus the table size. The size is the largest
// id plus one: id 5 gives 6, and id 1000 gives 1001. Unlisted ids in between decode to empty
// strings. Special added tokens override the vocabulary entry and are prefixed with 0xFF, while
// non-special ones are stored as written.
TEST(TokenizerJson, Tables) {
  struct Case {
    const char* name;
    std::string json;
    std::map<std::uint32_t, std::string> bytes;  // expected entries
    std::size_t size;                             // expected table size
  } cases[] = {
      // U+0120 is the 33rd character beyond U+00FF and stands for byte 32
      {"byte-level blank", doc(kByteLevel, "[]", R"({"\u0120hello": 0, "a": 1})"), {{0, " hello"}, {1, "a"}}, 2},
      {"byte-level line feed", doc(kByteLevel, "[]", R"({"\u010a": 0})"), {{0, "\n"}}, 1},
      {"byte fallback", doc(kFallback, "[]", R"({"\u2581the": 0, "<0x0A>": 1, "<0xfF>": 2, "a\u2581b": 3})"),
       {{0, " the"}, {1, "\n"}, {2, "\xFF"}, {3, "a b"}}, 4},
      {"fallback without replace keeps the blank",
       doc(R"("decoder": {"type": "Sequence", "decoders": [{"type": "ByteFallback"}]})", "[]", R"({"a b": 0})"),
       {{0, "a b"}}, 1},
      {"added special token wins", doc(kByteLevel, R"([{"id": 5, "content": "<|end|>", "special": true}])", R"({"x": 5, "y": 0})"),
       {{5, "\xFF<|end|>"}, {0, "y"}, {3, ""}}, 6},
      {"added plain token", doc(kByteLevel, R"([{"id": 1, "content": "hi there", "special": false}])", R"({"x": 0})"),
       {{1, "hi there"}}, 2},
      {"gaps are empty", doc(kByteLevel, R"([{"id": 1000, "content": "<big>", "special": true}])",
                             R"({"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, "f": 5, "g": 6, "h": 7, "i": 8, "j": 9})"),
       {{1000, "\xFF<big>"}, {500, ""}, {9, "j"}}, 1001},
  };
  for (const auto& c : cases) {
    auto v = vantro::document::parse_json(c.json);
    ASSERT_TRUE(v.has_value()) << c.name;
    auto table = read_tokenizer_json(*v);
    ASSERT_TRUE(table.has_value()) << c.name << ": " << table.error().display();
    EXPECT_EQ(table->size(), c.size) << c.name;
    for (const auto& [id, bytes] : c.bytes) {
      // This bounds check comes before operator[], so that an expected id beyond the table fails
      // cleanly.
      ASSERT_LT(id, table->size()) << c.name;
      EXPECT_EQ((*table)[id], bytes) << c.name << " id " << id;
    }
  }
}

// The error cases cover a missing or unsupported decoder, missing or malformed sections,
// characters and byte names that can't be decoded, and ids at or above 16777215. The id 16777215
// itself is refused, so the bound is exclusive.
TEST(TokenizerJson, Errors) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // expected text, or its beginning when it ends in "*"
  } cases[] = {
      {"no decoder", doc("", "[]", "{}"), "can't determine decoder type: null"},
      {"sequence without fallback",
       doc(R"("decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "_"}, "content": " "}]})",
           "[]", "{}"),
       R"(can't determine decoder type: "Sequence")"},
      {"empty sequence", doc(R"("decoder": {"type": "Sequence", "decoders": []})", "[]", "{}"),
       R"(can't determine decoder type: "Sequence")"},
      {"other decoder", doc(R"("decoder": {"type": "WordPiece"})", "[]", "{}"), R"(can't determine decoder type: "WordPiece")"},
      {"missing added_tokens", R"({"decoder": {"type": "ByteLevel"}, "model": {"vocab": {}}})", "error parsing added_tokens: *"},
      {"added token without special", doc(kByteLevel, R"([{"id": 1, "content": "x"}])", "{}"),
       "error parsing added_tokens: missing field `special`"},
      {"missing vocab", R"({"decoder": {"type": "ByteLevel"}, "added_tokens": []})", "error parsing vocab: *"},
      {"negative id", doc(kByteLevel, "[]", R"({"a": -1})"), "error parsing vocab: *"},
      {"byte-level character outside the map", doc(kByteLevel, "[]", R"({"a\u2603": 0})"),
       "error: missing char: \xE2\x98\x83 decoding \"a\xE2\x98\x83\""},
      {"fallback byte name not hexadecimal", doc(kFallback, "[]", R"({"<0xZZ>": 0})"), "invalid byte token name \"<0xZZ>\"*"},
      {"fallback byte name too short", doc(kFallback, "[]", R"({"<0x0>": 0})"), "invalid byte token name \"<0x0>\"*"},
      {"fallback byte name too long", doc(kFallback, "[]", R"({"<0x0AB>": 0})"), "invalid byte token name \"<0x0AB>\"*"},
      {"fallback byte name unclosed", doc(kFallback, "[]", R"j({"<0x0A)": 0})j"), "invalid byte token name \"<0x0A)\"*"},
      // ids are refused before the table would grow to them
      {"huge vocabulary id", doc(kByteLevel, "[]", R"({"a": 4000000000})"),
       "error parsing vocab: token id 4000000000 is too large (ids must be below 16777215)"},
      {"huge added id", doc(kByteLevel, R"([{"id": 16777215, "content": "x", "special": true}])", "{}"),
       "error parsing added_tokens: token id 16777215 is too large (ids must be below 16777215)"},
  };
  for (const auto& c : cases) {
    auto v = vantro::document::parse_json(c.json);
    ASSERT_TRUE(v.has_value()) << c.name;
    auto table = read_tokenizer_json(*v);
    ASSERT_FALSE(table.has_value()) << c.name;
    const std::string& text = table.error().display();
    // A trailing "*" turns the expected text into a prefix: "error parsing vocab: *" matches any
    // text that begins with "error parsing vocab: ".
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
}

}  // namespace
