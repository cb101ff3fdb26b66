// The document root of a tokenizer file: syntax, keys, versions, truncation, padding and the
// added-token entries, each failure with its message and place.
#include <gtest/gtest.h>

#include <string>

#include "reader_support.hpp"

namespace lexmint::reader {
namespace {

using testing::kTinyModel;
using testing::read_error;

// Builds a one-line root object around the tiny model. A non-empty before must end with ", " and a
// non-empty after must start with one. For example, with_model("\"version\": \"1.0\", ") gives
// {"version": "1.0", "model": ...}.
std::string with_model(std::string_view before, std::string_view after = "") {
  return "{" + std::string(before) + "\"model\": " + std::string(kTinyModel) + std::string(after) + "}";
}

// expected is either a failure text or "ok", which is what read_error returns when the document
// reads without error.
struct Case {
  std::string text;
  std::string expected;
};

// Columns count bytes from 1, and a place is the last byte consumed. "{}" fails at its closing
// brace, column 2; an empty text fails at column 0. A leading byte-order mark is not skipped and
// is refused as the first byte.
TEST(ReaderRoot, DocumentShapesAndSyntax) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct Tokenizer at line 1 column 2"},
      {"[1, 2]", "invalid type: sequence, expected struct Tokenizer at line 1 column 1"},
      {"null", "invalid type: null, expected struct Tokenizer at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Tokenizer at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct Tokenizer at line 1 column 2"},
      {"{}", "Model missing. at line 1 column 2"},
      {"{\n  \"version\": \"1.0\",\n  \"added_tokens\": []\n}", "Model missing. at line 4 column 1"},
      {"{\"model\": null}", "data did not match any variant of untagged enum ModelUntagged at line 1 column 15"},
      {"{\"version\": \"1.0\" \"model\": 1}", "expected `,` or `}` at line 1 column 19"},
      {"{\"version\": \"1.0\",}", "trailing comma at line 1 column 19"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"version\" \"1.0\"}", "expected `:` at line 1 column 12"},
      {"{\"extra\": [1, 2,]}", "trailing comma at line 1 column 17"},
      {"{\"extra\": [1, 2", "EOF while parsing a list at line 1 column 15"},
      {"{\"normalizer\": nul}", "expected ident at line 1 column 19"},
      {"{\"normalizer\": nu", "EOF while parsing a value at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// Only space, newline, tab and carriage return may follow the root. With a document of n bytes on
// one line, " x" puts x at column n + 2.
TEST(ReaderRoot, TrailingText) {
  std::string doc = with_model("");
  EXPECT_EQ(read_error(doc + " \n\t\r"), "ok");
  EXPECT_EQ(read_error(doc + " x"), "trailing characters at line 1 column " + std::to_string(doc.size() + 2));
}

TEST(ReaderRoot, Versions) {
  // "1.0" is the one version accepted among these cases.
  EXPECT_EQ(read_error(with_model("\"version\": \"1.0\", ")), "ok");
  // The failure points at the closing brace when only whitespace follows the value.
  EXPECT_EQ(read_error("{\"version\": \"1.00\" }"), "Unknown tokenizer version '1.00' at line 1 column 20");
  // The trailing space inside the string is kept in the comparison. Because a comma follows, the
  // failure sits at the string's closing quote, column 18, and "model": 1 is never reached.
  EXPECT_EQ(read_error("{\"version\": \"1.0 \", \"model\": 1}"),
            "Unknown tokenizer version '1.0 ' at line 1 column 18");
  // Nothing follows the value, so the failure moves to the root's closing brace: the quote is at
  // column 15 and the brace at column 16.
  EXPECT_EQ(read_error("{\"version\": \"1\"}"), "Unknown tokenizer version '1' at line 1 column 16");
  // A scalar of the wrong type is placed at its last byte: 1.0 spans columns 13 to 15.
  EXPECT_EQ(read_error("{\"version\": 1.0}"), "invalid type: floating point `1.0`, expected a string at line 1 column 15");
  EXPECT_EQ(read_error("{\"version\": null}"), "invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(read_error("{\"version\": [1]}"), "invalid type: sequence, expected a string at line 1 column 12");
  // An escaped key is compared after unescaping.
  EXPECT_EQ(read_error("{\"v\\u0065rsion\": \"2\"}"), "Unknown tokenizer version '2' at line 1 column 21");
}

// Unknown keys are skipped whatever their shape, even when repeated. A repeated component key
// keeps its last value.
TEST(ReaderRoot, UnknownKeysAndRepeatedKeys) {
  // Skipped values count against the nesting limit as read ones do.
  std::string deep(120, '[');
  // The 120 arrays plus the root object stay under the limit that NestingLimit pins at 127 levels;
  // the 200 arrays at 485 go over it.
  deep += std::string(120, ']');
  EXPECT_EQ(read_error(with_model("\"extra\": 1, \"extra\": {\"a\": [1, {\"b\": null}]}, ",
                                  ", \"other\": " + deep)),
            "ok");
  // Only the start of the message is checked, since the column depends on the length of
  // kTinyModel.
  EXPECT_TRUE(read_error(with_model("", ", \"other\": " + std::string(200, '[') + std::string(200, ']')))
                  .starts_with("recursion limit exceeded"));
  // A component error is placed after its value when something else follows it.
  EXPECT_EQ(read_error("{\"decoder\": {\"type\": \"Unknown\"}  , \"model\": 1}"),
            "data did not match any variant of untagged enum DecoderUntagged at line 1 column 33");

  // Reading the parts exposes each component as read, so the test can check which of the two
  // repeated keys won.
  auto parts = read_tokenizer_parts(
      with_model("\"normalizer\": {\"type\": \"NFC\"}, ", ", \"normalizer\": null, \"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}"));
  ASSERT_TRUE(parts) << parts.error().reader_text();
  // The later "normalizer": null replaces the earlier NFC and leaves the normalizer empty.
  EXPECT_FALSE(parts->normalizer);
  EXPECT_EQ(parts->model->kind().index(), 0u);  // the second model
}

TEST(ReaderRoot, ComponentFailuresTakeTheRootPlace) {
  // A component's failure has no place of its own: it takes the root's closing brace when only
  // whitespace follows the value, else the end of the value and the whitespace behind it.
  const std::string model = "\"model\": " + std::string(kTinyModel);
  EXPECT_EQ(read_error("{" + model + ",\n \"normalizer\": {\"type\": \"Bert\"}\n}"),
            "missing field `clean_text` at line 3 column 1");
  // Counting the leading "{" as one byte, the model text, and the 68 bytes from ", \"decoder\"" to
  // the final space, the root's closing brace lands at model.size() + 70, well after the refused
  // 1.
  EXPECT_EQ(read_error("{" + model + ", \"decoder\": {\"type\": \"Strip\", \"content\": 1, \"start\": 0, \"stop\": 0} }"),
            "invalid type: integer `1`, expected a character at line 1 column " +
                std::to_string(model.size() + 70));
  // The object ends at column 39 and a space follows at column 40; since a comma comes next, the
  // place is the end of that space, not the root's brace.
  EXPECT_EQ(read_error("{\"pre_tokenizer\": {\"type\": \"Delimiter\"} ,\n" + model + "}"),
            "missing field `delimiter` at line 1 column 40");
}

TEST(ReaderRoot, MessageOrder) {
  // Value errors in document order first, then a repeated key, then the first missing field.
  const Case cases[] = {
      {R"({"truncation": {"max_length": -1, "max_length": 2}})", "invalid value: integer `-1`, expected usize"},
      {R"({"truncation": {"max_length": 1, "max_length": 2}})", "duplicate field `max_length`"},
      {R"({"truncation": {"stride": 0, "max_length": 1}})", "missing field `strategy`"},
      {R"({"added_tokens": [{"id": 1, "lstrip": 5, "lstrip": true}]})", "invalid type: integer `5`, expected a boolean"},
      {R"({"added_tokens": [{"id": 1, "lstrip": true, "lstrip": 5}]})", "duplicate field `lstrip`"},
      {R"({"added_tokens": [{"id": 1, "id": 1, "content": 5}]})", "duplicate field `id`"},
      {R"({"added_tokens": [{"content": 5}]})", "missing field `id`"},
      {R"({"post_processor": {"type": "Sequence", "processors": [], "processors": []}})",
       "data did not match any variant of untagged enum PostProcessorWrapper"},
  };
  // read_message returns the text without its place, so these cases do not depend on columns.
  for (const auto& c : cases) EXPECT_EQ(testing::read_message(c.text), c.expected) << c.text;
}

TEST(ReaderRoot, NestingLimit) {
  // depth counts the root object as one level, so nested(d) wraps the value in d - 1 arrays.
  auto nested = [](int depth) {
    // The root object is level 1; the normalizer value's arrays add the rest.
    std::string v(static_cast<std::size_t>(depth - 1), '[');
    // The innermost array holds 1, so every level contains a value.
    v += "1" + std::string(static_cast<std::size_t>(depth - 1), ']');
    return "{\"normalizer\": " + v + "}";
  };
  // At 127 levels reading succeeds far enough to reject the shape as a normalizer.
  EXPECT_EQ(testing::read_message(nested(127)), "data did not match any variant of untagged enum NormalizerUntagged");
  // At 128 levels the 127th bracket is refused: `{"normalizer": ` takes 15 bytes, and 15 + 127 =
  // 142.
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 142");
}

TEST(ReaderRoot, Truncation) {
  // Truncation is read from an object, or from a four-element array in the order direction,
  // max_length, strategy, stride. A strategy may also be an object with one key whose value is
  // null, and unknown keys are skipped.
  const Case cases[] = {
      {"{\"max_length\": 512, \"strategy\": \"LongestFirst\", \"stride\": 0}", "ok"},
      {"[\"Left\", 512, \"OnlyFirst\", 16]", "ok"},
      {"{\"max_length\": 5, \"strategy\": {\"LongestFirst\": null}, \"stride\": 0, \"x\": [[[]]]}", "ok"},
      {"[512, \"OnlyFirst\", 16]", "expected value at line 1 column 32"},
      {"[]", "invalid length 1, expected struct TruncationParams with 4 elements at line 1 column 32"},
      {"[\"Left\", 512, \"OnlyFirst\", 16, 1]", "trailing characters at line 1 column 62"},
      {"[\"Left\", 512, \"OnlyFirst\", 16,]", "trailing comma at line 1 column 61"},
      {"{\"strategy\": \"LongestFirst\", \"stride\": 0}", "missing field `max_length` at line 1 column 71"},
      {"{\"max_length\": 1, \"max_length\": 2}", "duplicate field `max_length` at line 1 column 61"},
      {"{\"max_length\": 512.0}", "invalid type: floating point `512.0`, expected usize at line 1 column 50"},
      {"{\"max_length\": -1}", "invalid value: integer `-1`, expected usize at line 1 column 47"},
      {"{\"max_length\": 1, \"strategy\": \"longest\"}", "unknown variant `longest`, expected one of `LongestFirst`, `OnlyFirst`, `OnlySecond` at line 1 column 68"},
      {"{\"direction\": \"left\"}", "unknown variant `left`, expected `Left` or `Right` at line 1 column 49"},
      {"{\"strategy\": {\"LongestFirst\": 1}}", "invalid type: integer `1`, expected unit at line 1 column 60"},
      {"{\"strategy\": {\"LongestFirst\": null, \"OnlyFirst\": null}}", "expected value at line 1 column 63"},
      {"{\"strategy\": {}}", "expected value at line 1 column 43"},
      {"{\"strategy\": 3}", "expected value at line 1 column 42"},
      {"5", "invalid type: integer `5`, expected struct TruncationParams at line 1 column 30"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"model\": 1, \"truncation\": " + c.text + "}";
    // Keep "model" out of the way: place the truncation first so failures come before the model.
    doc = "{\"truncation\": " + c.text + ", \"model\": " + std::string(kTinyModel) + "}";
    // The truncation value comes first, so its failure is reported before the model is read.
    std::string got = read_error(doc);
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.text;
    } else {
      // Columns count from the document start: `{"truncation": ` is 15 bytes.
      std::string message = c.expected.substr(0, c.expected.rfind(" at line"));
      // Everything from the last " at line" is cut from both texts, so only the message is
      // compared and the columns in the table play no part.
      EXPECT_EQ(got.substr(0, got.rfind(" at line")), message) << c.text;
    }
  }
  auto parts = read_tokenizer_parts("{\"truncation\": {\"max_length\": 512, \"strategy\": \"OnlySecond\", \"stride\": 3}, \"model\": " +
                                    std::string(kTinyModel) + "}");
  ASSERT_TRUE(parts);
  // No direction was given, so Right is the default here.
  EXPECT_EQ(parts->truncation->direction, TruncationDirection::Right);
  EXPECT_EQ(parts->truncation->max_length, 512u);
  EXPECT_EQ(parts->truncation->strategy, TruncationStrategy::OnlySecond);
  EXPECT_EQ(parts->truncation->stride, 3u);
}

TEST(ReaderRoot, TruncationPlaces) {
  // Placed at the value for refused values, at the closing bracket after a record's end.
  EXPECT_EQ(read_error("{\"truncation\": []}"),
            "invalid length 1, expected struct TruncationParams with 4 elements at line 1 column 17");
  // A refused value is placed at its last byte: -1 ends at column 32.
  EXPECT_EQ(read_error("{\"truncation\": {\"max_length\": -1}}"),
            "invalid value: integer `-1`, expected usize at line 1 column 32");
  // A missing field is placed at the record's closing brace, column 28.
  EXPECT_EQ(read_error("{\"truncation\": {\"stride\": 1}}"), "missing field `max_length` at line 1 column 28");
  EXPECT_EQ(read_error("{\"truncation\": [512, 1]}"), "expected value at line 1 column 17");
  // The fifth element, 1, is at column 47 and is the first byte past the four fields.
  EXPECT_EQ(read_error("{\"truncation\": [\"Left\", 512, \"OnlyFirst\", 16, 1]}"), "trailing characters at line 1 column 47");
  // The unknown variant is placed at the string's closing quote, column 35.
  EXPECT_EQ(read_error("{\"truncation\": {\"direction\": \"left\"}}"),
            "unknown variant `left`, expected `Left` or `Right` at line 1 column 35");
  // A duplicate is placed at the closing quote of the repeated key, column 45.
  EXPECT_EQ(read_error("{\"truncation\": {\"max_length\": 1, \"max_length\": 2}}"),
            "duplicate field `max_length` at line 1 column 45");
}

TEST(ReaderRoot, Padding) {
  // A strategy is either {"Fixed": n} or the string "BatchLongest". The array form takes six
  // elements: strategy, direction, pad_to_multiple_of, pad_id, pad_type_id and pad_token.
  // pad_to_multiple_of may be absent or null, and pad_id is a u32, so 4294967296 is one past its
  // largest value.
  const Case cases[] = {
      {R"({"strategy": {"Fixed": 128}, "direction": "Right", "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})", "ok"},
      {R"({"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8, "pad_id": 1, "pad_type_id": 2, "pad_token": ""})", "ok"},
      {R"(["BatchLongest", "Left", null, 1, 2, "x"])", "ok"},
      {R"(["BatchLongest", "Left", null, 1, 2])", "invalid length 5, expected struct PaddingParams with 6 elements"},
      {R"([])", "invalid length 0, expected struct PaddingParams with 6 elements"},
      {R"({"strategy": "Fixed", "direction": "Right", "pad_id": 0, "pad_type_id": 0, "pad_token": "x"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"strategy": {"Fixed": null}})", "invalid type: null, expected usize"},
      {R"({"strategy": "BatchLongest", "direction": "Right", "pad_id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"strategy": "BatchLongest", "direction": "Right", "pad_id": 0, "pad_type_id": 0})", "missing field `pad_token`"},
      {R"({"strategy": "BatchLongest", "pad_id": 0})", "missing field `direction`"},
  };
  for (const auto& c : cases) {
    std::string doc = "{\"padding\": " + c.text + ", \"model\": " + std::string(kTinyModel) + "}";
    EXPECT_EQ(testing::read_message(doc), c.expected) << c.text;
  }
  auto parts = read_tokenizer_parts(std::string("{\"padding\": ") + cases[0].text + ", \"model\": " + std::string(kTinyModel) + "}");
  ASSERT_TRUE(parts);
  // std::get throws if the strategy read back were BatchLongest rather than Fixed.
  EXPECT_EQ(std::get<Fixed>(parts->padding->strategy).length, 128u);
  EXPECT_EQ(parts->padding->pad_token, "[PAD]");
  // "Fixed" as a plain string has no place of its own: the record's give-up place.
  EXPECT_EQ(read_error(R"({"padding": {"strategy": "Fixed" }})"),
            "invalid type: unit variant, expected newtype variant at line 1 column 34");
}

TEST(ReaderRoot, AddedTokenEntries) {
  auto entry = [](std::string_view fields) {
    // The entries follow the model, so the model is already read when they are checked.
    return "{\"model\": " + std::string(kTinyModel) + ", \"added_tokens\": [" + std::string(fields) + "]}";
  };
  const std::string full =
      R"({"id": 5, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": true, "special": true})";
  // All seven fields are required, but unknown keys such as "x" are skipped and an empty content
  // is accepted. Unlike truncation and padding, the array form is refused.
  const Case cases[] = {
      {full, "ok"},
      {R"({"id": 5, "content": "", "single_word": false, "lstrip": false, "rstrip": false, "normalized": true, "special": true, "x": [[{}]]})", "ok"},
      {R"({"id": 5, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "special": true})", "missing field `normalized`"},
      {R"({"content": "<s>"})", "missing field `id`"},
      {R"({"single_word": 1})", "missing field `id`"},
      {R"({"id": 1, "id": 2})", "duplicate field `id`"},
      {R"({"id": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"id": null})", "invalid type: null, expected u32"},
      {R"({"id": 1, "content": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"id": 1, "special": "true", "content": 5})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id": 1, "special": null})", "invalid type: null, expected a boolean"},
      {R"({"id": 1, "lstrip": true, "lstrip": true})", "duplicate field `lstrip`"},
      {R"([5, "<s>", false, false, false, true, true])", "invalid type: sequence, expected struct AddedTokenWithId"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::read_message(entry(c.text)), c.expected) << c.text;
  // added_tokens must be an array; null and an object are each refused with their JSON type.
  EXPECT_EQ(testing::read_message("{\"added_tokens\": null}"), "invalid type: null, expected a sequence");
  EXPECT_EQ(testing::read_message("{\"added_tokens\": {}}"), "invalid type: map, expected a sequence");

  // Inner failures point at the entry's closing brace.
  EXPECT_EQ(read_error("{\"added_tokens\": [{\"id\": 1} ]}"), "missing field `content` at line 1 column 27");
  // A refused value is placed at its last byte instead: -1 ends at column 27, one before the
  // brace.
  EXPECT_EQ(read_error("{\"added_tokens\": [{\"id\": -1}]}"), "invalid value: integer `-1`, expected u32 at line 1 column 27");

  // The complete entry reads back with its content and with both normalized and special set as
  // written.
  auto parts = read_tokenizer_parts(entry(full));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->added_tokens.size(), 1u);
  EXPECT_EQ(parts->added_tokens[0].token.content, "<s>");
  EXPECT_TRUE(parts->added_tokens[0].token.special);
  EXPECT_TRUE(parts->added_tokens[0].token.normalized);
}

}  // namespace
}  // namespace lexmint::reader
