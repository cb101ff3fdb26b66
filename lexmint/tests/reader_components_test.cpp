// Component descriptions: the tagged reading, the legacy reading over each family's kinds, the
// enumeration forms, and the messages that reach the caller.
#include <gtest/gtest.h>

#include <string>

#include "reader/components.hpp"
#include "reader_support.hpp"

namespace lexmint::reader {
namespace {

using testing::component;
using testing::model;

// One table row: the JSON description given to the reader and the exact text expected back, either
// a rendering of the built component or "error: " followed by the message the caller receives.
struct Case {
  std::string description;
  // Compared as a whole string, so any change to a message's wording, to field order or to the
  // rendering of defaults such as strip_accents=unset fails the row.
  std::string expected;
};

// Every row goes through component under one family key; EXPECT_EQ keeps going after a mismatch,
// so one bad row does not hide the rows after it.
void check(std::string_view key, std::initializer_list<Case> cases) {
  // The streamed key and description name the failing input in the report, because many rows
  // differ by only one field.
  for (const auto& c : cases) EXPECT_EQ(component(key, c.description), c.expected) << key << ": " << c.description;
}

// Tagged forms load whether "type" is a plain string, a single-key map with a null payload, or a
// key spelled with a JSON escape. A payload other than null, an unknown tag, a tag in the wrong
// case, an empty object, a bare string or a number all end in the generic untagged message. Once
// the tag names a known kind, a missing or mistyped field is reported by name instead. When a key
// is repeated, the last value wins: "NFC" then "NFD" yields NFD.
TEST(ReaderNormalizers, TaggedAndLegacyDispatch) {
  // Without a usable tag, the description is matched by shape. A one-string array becomes Prepend,
  // even "ByteLevel". Two booleans become Strip, and four positions become Bert. An object
  // carrying Bert's fields reads as Bert even with strip_left and strip_right present, and an
  // object with normalizers, pattern and content reads as a Sequence. Inside a Sequence, a tagged
  // element's field error surfaces as it is, while an empty or null element gives the generic
  // message. Sequences nest to any depth shown here.
  check("normalizer",
        {
            {R"({"type": "NFC", "comment": [1, 2]})", "NFC"},
            {R"({"type": {"NFC": null}})", "NFC"},
            {R"({"typ\u0065": "NFC"})", "NFC"},
            {R"(["NFC"])", "NFC"},
            {R"(["ByteLevel"])", "Prepend(prepend=\"ByteLevel\")"},
            {R"({"type": "NFC", "type": "NFC"})", "NFC"},
            {R"({"type": "NFC", "type": "NFD"})", "NFD"},
            {R"({"type": {"NFC": {}}})", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({"type": "Unknown"})", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({"type": "nfc"})", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({})", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"("NFC")", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"(3)", "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({"type": "Bert", "clean_text": true})", "error: missing field `handle_chinese_chars`"},
            {R"({"type": "Bert", "clean_text": true, "handle_chinese_chars": true, "lowercase": 1})",
             "error: invalid type: integer `1`, expected a boolean"},
            {R"({"type": "Bert", "clean_text": true, "handle_chinese_chars": true, "lowercase": false})",
             "Bert(clean_text=true, handle_chinese_chars=true, strip_accents=unset, lowercase=false)"},
            {R"({"type": "Bert", "clean_text": true, "handle_chinese_chars": false, "strip_accents": false, "lowercase": true})",
             "Bert(clean_text=true, handle_chinese_chars=false, strip_accents=false, lowercase=true)"},
            {R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})",
             "Bert(clean_text=true, handle_chinese_chars=true, strip_accents=unset, lowercase=true)"},
            {R"({"clean_text": true, "handle_chinese_chars": true, "lowercase": true, "strip_left": true, "strip_right": true})",
             "Bert(clean_text=true, handle_chinese_chars=true, strip_accents=unset, lowercase=true)"},
            {R"([true, false])", "Strip(strip_left=true, strip_right=false)"},
            {R"([true, true, null, true])", "Bert(clean_text=true, handle_chinese_chars=true, strip_accents=unset, lowercase=true)"},
            {R"({"normalizers": [{"type": "Lowercase"}], "pattern": {"String": "a"}, "content": "b"})", "Sequence[Lowercase]"},
            {R"({"type": "Sequence", "normalizers": []})", "Sequence[]"},
            {R"({"type": "Sequence", "normalizers": {}})", "error: invalid type: map, expected a sequence"},
            {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {}]})",
             "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, null]})",
             "error: data did not match any variant of untagged enum NormalizerUntagged"},
            {R"({"type": "Sequence", "normalizers": [{"type": "Bert", "clean_text": true, "handle_chinese_chars": true}]})",
             "error: missing field `lowercase`"},
            {R"({"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [{"type": "Nmt"}]}]}]})",
             "Sequence[Sequence[Sequence[Nmt]]]"},
            {R"({"type": "Prepend", "prepend": "a", "prepend": "b"})", "Prepend(prepend=\"b\")"},
            {R"({"type": "Prepend"})", "error: missing field `prepend`"},
            {R"({"type": "Replace", "pattern": {"String": "."}, "content": ""})",
             "Replace(pattern=String(\".\"), content=\"\")"},
            {R"({"type": "Replace", "pattern": "String", "content": ""})",
             "error: invalid type: unit variant, expected newtype variant"},
            {R"({"type": "Replace", "pattern": {"Regex": 5}, "content": ""})",
             "error: invalid type: integer `5`, expected a string"},
            {R"({"type": "Replace", "pattern": {"Text": "a"}, "content": ""})",
             "error: unknown variant `Text`, expected `String` or `Regex`"},
            {R"({"type": "Replace", "content": ""})", "error: missing field `pattern`"},
        });
}

// A tagged Replace whose regex does not compile must report that failure itself, not the generic
// message. The untagged form only drops the Replace reading and ends generic.
TEST(ReaderNormalizers, ReplaceCompileErrorsPassThrough) {
  // Only the "error: " prefix is pinned, so the row does not depend on the regex library's exact
  // wording.
  std::string got = component("normalizer", R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  // Guards against the compile failure being swallowed by the untagged fallback.
  EXPECT_NE(got, "error: data did not match any variant of untagged enum NormalizerUntagged");
  // The same expression as a literal compiles.
  EXPECT_EQ(component("normalizer", R"({"type": "Replace", "pattern": {"String": "("}, "content": "x"})"),
            "Replace(pattern=String(\"(\"), content=\"x\")");
  // Without a tag the compile error only rejects the Replace attempt.
  EXPECT_EQ(component("normalizer", R"({"pattern": {"Regex": "("}, "content": ""})"),
            "error: data did not match any variant of untagged enum NormalizerUntagged");
}

// The charsmap travels as Base64 inside a JSON string, and the built component reports only its
// decoded byte count.
TEST(ReaderNormalizers, Precompiled) {
  // 4-byte size 8, two trie units, then the normalized strings "a\0".
  const std::string valid = "CAAAAAEAAAACAAAAYQA=";
  // 20 Base64 characters make 5 groups of 3 bytes, which is 15 bytes, and the one '=' drops a
  // byte, giving the 14 shown.
  EXPECT_EQ(component("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": ")" + valid + "\"}"),
            "Precompiled(bytes=14)");
  // Escapes in the document are resolved like in any string.
  EXPECT_EQ(component("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": "CAAAAAEAAAACAAAAYQA\u003d"})"),
            "Precompiled(bytes=14)");
  // A description that reaches the legacy reading still loads.
  EXPECT_EQ(component("normalizer", R"({"precompiled_charsmap": ")" + valid + "\"}"), "Precompiled(bytes=14)");
  // A repeated tag with the same value still loads the component.
  EXPECT_EQ(component("normalizer", R"({"type": "Precompiled", "type": "Precompiled", "precompiled_charsmap": ")" + valid + "\"}"),
            "Precompiled(bytes=14)");
  // Each entry is placed between the quotes of a tagged Precompiled description. The Base64
  // messages carry the decoder's byte value and offset. The empty string, "AAA=" and "/////w=="
  // decode without error, so their failure comes from parsing the decoded bytes. In "CAAAA", 5
  // characters leave 5 mod 4 = 1 trailing character, which holds only 6 bits. In "CA=A", the '='
  // (byte 61) at offset 2 is followed by data. In "CB==", 'B' has value 1, and its low bits cannot
  // fit in the single output byte.
  const Case failing[] = {
      {"", "error: Cannot parse precompiled_charsmap"},
      {"CAAA\\nAAEA", "error: invalid type: string \"CAAA\\nAAEA\", expected a borrowed string"},
      {"CAAAA", "error: precompiled_charsmap is not valid Base64: Encoded text cannot have a 6-bit remainder."},
      {"CA=A", "error: precompiled_charsmap is not valid Base64: Invalid byte 61, offset 2."},
      {"CB==", "error: precompiled_charsmap is not valid Base64: Invalid last symbol 66, offset 1."},
      {"AAA=", "error: Cannot parse precompiled_charsmap"},
      {"/////w==", "error: Cannot parse precompiled_charsmap"},
  };
  // The raw description is streamed with each failure, since the expected messages alone do not
  // show which entry broke.
  for (const auto& c : failing)
    EXPECT_EQ(component("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": ")" + c.description + "\"}"),
              c.expected)
        << c.description;
  // A missing charsmap is reported by field name, before any decoding is tried.
  EXPECT_EQ(component("normalizer", R"({"type": "Precompiled"})"), "error: missing field `precompiled_charsmap`");
  // The message asks for a borrowed string, so a number fails the type check before Base64 is
  // involved.
  EXPECT_EQ(component("normalizer", R"({"type": "Precompiled", "precompiled_charsmap": 1})"),
            "error: invalid type: integer `1`, expected a borrowed string");
}

// decode_base64 yields a result that tests false on failure, with the message in error() and the
// decoded bytes otherwise.
TEST(ReaderBase64, Rules) {
  // Folds either outcome into one string, so each rule is a single EXPECT_EQ against text or an
  // "error: " message.
  auto text = [](std::string_view s) {
    auto r = decode_base64(s);
    if (!r) return "error: " + r.error();
    return std::string(r->begin(), r->end());
  };
  // Empty input decodes to zero bytes and is not an error. The empty charsmap above fails only
  // later, when the bytes are parsed.
  EXPECT_EQ(text(""), "");
  EXPECT_EQ(text("YQ=="), "a");
  // Padding is optional: "YQ" decodes the same as "YQ==".
  EXPECT_EQ(text("YQ"), "a");
  EXPECT_EQ(text("YWI="), "ab");
  EXPECT_EQ(text("YWJj"), "abc");
  // 'R' is byte 82 with value 17, binary 010001. With one output byte, only its top two bits are
  // used, so the nonzero low bit is refused at offset 1. 'Q', with value 16 (010000), passes.
  EXPECT_EQ(text("YR=="), "error: Invalid last symbol 82, offset 1.");
  // One data character cannot complete a byte, so the first '=' at offset 1 is reported as an
  // invalid byte rather than as padding.
  EXPECT_EQ(text("Y==="), "error: Invalid byte 61, offset 1.");
  // Whitespace is not skipped: the space, byte 32, fails at its own offset.
  EXPECT_EQ(text("YW J"), "error: Invalid byte 32, offset 2.");
  // Five characters leave one character past the last full group of four, which is the same
  // remainder rule as "CAAAA".
  EXPECT_EQ(text("YWJjZ"), "error: Encoded text cannot have a 6-bit remainder.");
}

TEST(ReaderPreTokenizers, Kinds) {
  // Unknown fields are ignored, and a repeated field keeps its last value; with two tags, the
  // second one picks the kind. A Sequence needs its pretokenizers list, and an element's named
  // error passes through. A repeated Digits tag at top level gives the generic message, yet inside
  // a Sequence it reports the missing field. Arrays are read by position: one name builds that
  // kind, while ["Digits", false] and a bare string do not match.
  check("pre_tokenizer",
        {
            {R"({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false})",
             "ByteLevel(add_prefix_space=true, trim_offsets=false, use_regex=true)"},
            {R"({"type": "ByteLevel", "trim_offsets": false})", "error: missing field `add_prefix_space`"},
            {R"({"type": "ByteLevel", "add_prefix_space": true})", "error: missing field `trim_offsets`"},
            {R"({"type": "ByteLevel", "add_prefix_space": null, "trim_offsets": false})",
             "error: invalid type: null, expected a boolean"},
            {R"({"type": "ByteLevel", "add_prefix_space": 1, "trim_offsets": "x"})",
             "error: invalid type: integer `1`, expected a boolean"},
            // The tag `Delimiter` loads as the delimiter kind.
            {R"({"type": "Delimiter", "delimiter": "-"})", "Delimiter(delimiter=\"-\")"},
            {R"({"type": "CharDelimiterSplit", "delimiter": "\u00e9"})", "Delimiter(delimiter=\"é\")"},
            {R"({"type": "CharDelimiterSplit", "delimiter": "ab"})",
             "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
            {R"({"type": "Delimiter", "delimiter": ""})", "error: invalid value: string \"\", expected a character"},
            {R"({"type": "FixedLength"})", "FixedLength(length=5)"},
            // The pipeline refuses a length of 0, which could never advance.
            {R"({"type": "FixedLength", "length": 0})", "error: FixedLength length must be at least 1"},
            {R"({"type": "FixedLength", "length": -1})", "error: invalid value: integer `-1`, expected usize"},
            {R"({"type": "FixedLength", "length": 5.0})", "error: invalid type: floating point `5.0`, expected usize"},
            {R"({"type": "Digits"})", "error: missing field `individual_digits`"},
            {R"({"type": "Digits", "individual_digits": false, "x": [1]})", "Digits(individual_digits=false)"},
            {R"({"type": "Digits", "individual_digits": true, "individual_digits": false})", "Digits(individual_digits=false)"},
            {R"({"type": "Sequence", "pretokenizers": []})", "Sequence[]"},
            {R"({"type": "Sequence"})", "error: missing field `pretokenizers`"},
            {R"({"type": "Sequence", "pretokenizers": {}})", "error: invalid type: map, expected a sequence"},
            {R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Digits"}]})",
             "error: missing field `individual_digits`"},
            {R"({"type": "Sequence", "pretokenizers": [{"type": "Digits", "type": "Digits"}]})",
             "error: missing field `individual_digits`"},
            {R"({"type": "Digits", "type": "Digits"})", "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
            {R"({"type": "Whitespace", "type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true})",
             "ByteLevel(add_prefix_space=true, trim_offsets=true, use_regex=true)"},
            {R"({"type": {"Whitespace": null}})", "Whitespace"},
            {R"(["Whitespace"])", "Whitespace"},
            {R"(["UnicodeScripts"])", "UnicodeScripts"},
            {R"(["Digits", false])", "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
            {R"("ByteLevel")", "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
            {R"({"type": "Sequence", "pretokenizers": [null]})",
             "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
        });
}

// Split requires pattern, behavior and invert, so the spelling "behaviour" leaves behavior
// missing. Behavior names are case-sensitive and may be a string or a single-key map; an empty map
// has no key, and a payload other than unit is refused. A four-element array reads positionally as
// Split.
TEST(ReaderPreTokenizers, SplitPunctuationMetaspace) {
  // For Punctuation, behavior defaults to Isolated and a misspelled key is ignored, and
  // {"Removed": {}} is accepted although Split refuses the same shape. For Metaspace,
  // add_prefix_space false conflicts only with the default prepend_scheme always; an explicit
  // scheme wins in either direction. split null falls back to true, and the scheme is lowercase
  // and may not be null or a number. replacement must be one character, and a surrogate pair
  // counts as one.
  check("pre_tokenizer",
        {
            {R"({"type": "Split", "pattern": {"String": "."}, "behavior": "Isolated", "invert": false})",
             "Split(pattern=String(\".\"), behavior=Isolated, invert=false)"},
            {R"({"type": "Split", "pattern": {"String": "("}, "behavior": "Removed", "invert": true})",
             "Split(pattern=String(\"(\"), behavior=Removed, invert=true)"},
            {R"({"type": "Split", "pattern": {"String": "."}, "behavior": "Isolated"})", "error: missing field `invert`"},
            {R"({"type": "Split", "pattern": {"String": "."}, "behaviour": "Isolated", "invert": false})",
             "error: missing field `behavior`"},
            {R"({"type": "Split", "pattern": {"String": "."}, "behavior": {"Isolated": {}}, "invert": false})",
             "error: invalid type: map, expected unit"},
            {R"({"type": "Split", "pattern": {"String": "."}, "behavior": "removed", "invert": false})",
             "error: unknown variant `removed`, expected one of `Removed`, `Isolated`, `MergedWithPrevious`, `MergedWithNext`, `Contiguous`"},
            {R"({"type": "Split", "pattern": {"String": "."}, "behavior": {}, "invert": false})",
             "error: invalid value: map, expected map with a single key"},
            {R"(["Split", {"Regex": " "}, "Removed", false])", "Split(pattern=Regex(\" \"), behavior=Removed, invert=false)"},
            {R"({"type": "Punctuation"})", "Punctuation(behavior=Isolated)"},
            {R"({"type": "Punctuation", "behaviour": "Removed"})", "Punctuation(behavior=Isolated)"},
            {R"({"type": "Punctuation", "behavior": {"Removed": {}}})", "Punctuation(behavior=Removed)"},
            {R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": false})",
             "error: add_prefix_space does not match declared prepend_scheme"},
            {R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": false, "prepend_scheme": "never"})",
             "Metaspace(replacement=\"_\", prepend_scheme=never, split=true)"},
            {R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": true, "prepend_scheme": "never", "split": null})",
             "Metaspace(replacement=\"_\", prepend_scheme=never, split=true)"},
            {R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": 0})", "error: invalid type: integer `0`, expected a boolean"},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": null})", "error: invalid type: null, expected string or map"},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": 0})", "error: invalid type: integer `0`, expected string or map"},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": "First"})",
             "error: unknown variant `First`, expected one of `first`, `never`, `always`"},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": {"first": null, "never": null}})",
             "error: invalid value: map, expected map with a single key"},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": {"first": {}}})", "error: invalid type: map, expected unit"},
            {R"({"type": "Metaspace", "replacement": "ab"})", "error: invalid value: string \"ab\", expected a character"},
            {R"({"type": "Metaspace", "replacement": "\ud83d\ude00", "str_rep": "x"})",
             "Metaspace(replacement=\"😀\", prepend_scheme=always, split=true)"},
            {R"({"type": "Metaspace", "replacement": "_", "str_rep": 1})", "error: invalid type: integer `1`, expected a string"},
            {R"({"type": "Metaspace", "replacement": "a", "replacement": "_"})",
             "Metaspace(replacement=\"_\", prepend_scheme=always, split=true)"},
            {R"(["Metaspace", "_", null, "first", null, null])", "Metaspace(replacement=\"_\", prepend_scheme=first, split=true)"},
            {R"(["Metaspace", "_", null, "first", null])", "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
            {R"({"type": "Metaspace", "type": "Metaspace", "replacement": "_", "add_prefix_space": false})",
             "error: data did not match any variant of untagged enum PreTokenizerUntagged"},
        });
}

// The kind the reader reports is not read from the tag alone. RobertaProcessing fields with
// trim_offsets null render as BertProcessing, the ByteLevel tag with sep and cls renders as
// RobertaProcessing, and an unknown tag fails. A repeated key here gives the untagged message
// instead of keeping the last value. A null description reads as no processor at all and renders
// as "none".
TEST(ReaderPostProcessors, Kinds) {
  // Written without braces so it can be wrapped with or without a "type" entry. [CLS] has 3 ids
  // and appears only in single, so single_added=3 and pair_added=0. The pair entry gives B in map
  // form {"B": null}.
  const std::string tmpl = R"("single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": {"B": null}, "type_id": 1}}],
      "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1, 2, 3], "tokens": ["[C", "L", "S]"]}})";
  // The message every rejected shape of this family shares, kept in one place so the rows stay
  // readable.
  const std::string untagged = "error: data did not match any variant of untagged enum PostProcessorWrapper";
  // Template rows: pair is required, sequence ids are limited to A and B, and a single entry
  // holding two variants is refused. When a special token is listed twice, the second definition
  // counts, so its 2 ids give single_added=2. Ids and tokens of unequal length pass the reader but
  // are refused when the template is built, and the reason is passed on.
  check("post_processor",
        {
            {R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})",
             "BertProcessing(sep=\"[SEP]\":3, cls=\"[CLS]\":2)"},
            {R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": null, "add_prefix_space": true})",
             "BertProcessing(sep=\"</s>\":2, cls=\"<s>\":0)"},
            {R"({"type": "ByteLevel", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": true, "add_prefix_space": true})",
             "RobertaProcessing(sep=\"</s>\":2, cls=\"<s>\":0, trim_offsets=true, add_prefix_space=true)"},
            {R"({"sep": ["a", 1], "sep": ["a", 1], "cls": ["b", 2]})", untagged},
            {R"({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": false})",
             "ByteLevel(add_prefix_space=true, trim_offsets=false, use_regex=true)"},
            {R"({"type": "ByteLevel", "add_prefix_space": true, "add_prefix_space": true, "trim_offsets": false})", untagged},
            {R"({"type": "Other", "add_prefix_space": true, "trim_offsets": false})", untagged},
            {"{\"type\": \"TemplateProcessing\", " + tmpl + "}",
             "TemplateProcessing(single=[\"[CLS]\":0, A:0], pair=[A:0, B:1], special_tokens=1, single_added=3, pair_added=0)"},
            {"{" + tmpl + "}",
             "TemplateProcessing(single=[\"[CLS]\":0, A:0], pair=[A:0, B:1], special_tokens=1, single_added=3, pair_added=0)"},
            {R"({"type": "TemplateProcessing", "single": [], "special_tokens": {}})", untagged},
            {R"({"single": ["Sequence"], "pair": [], "special_tokens": {}})", untagged},
            {R"({"single": [{"Sequence": {"id": "C", "type_id": 0}}], "pair": [], "special_tokens": {}})", untagged},
            {R"({"single": [{"Sequence": {"id": "A", "type_id": 0}, "Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {}})",
             untagged},
            {R"({"single": [{"SpecialToken": {"id": "x", "type_id": 0}}], "pair": [], "special_tokens": {"x": {"id": "x", "ids": [1], "tokens": ["x"]}, "x": {"id": "x", "ids": [1, 2], "tokens": ["x", "y"]}}})",
             "TemplateProcessing(single=[\"x\":0], pair=[], special_tokens=1, single_added=2, pair_added=0)"},
            // A template that reads but cannot be built reports the pipeline's reason.
            {R"({"single": [{"SpecialToken": {"id": "x", "type_id": 0}}], "pair": [], "special_tokens": {"x": {"id": "x", "ids": [1, 2], "tokens": ["x"]}}})",
             "error: Template processing error: special token `x` has 2 ids but 1 tokens; give one token per id"},
            {R"({"type": "Sequence", "processors": []})", "Sequence[]"},
            {R"({"type": "Sequence", "processors": [{"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true}]})",
             "Sequence[ByteLevel(add_prefix_space=false, trim_offsets=true, use_regex=true)]"},
            {R"({"type": "Sequence", "processors": [{}]})", untagged},
            {R"({"processors": []})", untagged},
            {R"({})", untagged},
            {R"(null)", "none"},
        });
}

// Untagged arrays are matched by shape. One string gives BPEDecoder with that suffix, even "Fuse".
// A string and a boolean give WordPiece, and two strings and a boolean give CTC. A string and two
// integers give Strip. The tag "BPE" is an alias for BPEDecoder. Field errors name the first
// offender in document order, so cleanup's `1` is reported before prefix's `2`.
TEST(ReaderDecoders, Kinds) {
  // Rows that match no decoder shape, such as a null element, a Replace-shaped object with a bad
  // regex, an empty object or a bare string, all end here.
  const std::string untagged = "error: data did not match any variant of untagged enum DecoderUntagged";
  // Strip's content is one character, and its start and stop are non-negative integers; a repeated
  // start keeps 2. An untagged {"suffix": ...} inside a Sequence reads as BPEDecoder, and with two
  // tags the later one decides. The Metaspace, Replace and ByteLevel decoders use the same field
  // sets as their pre-tokenizer and normalizer counterparts, with use_regex given explicitly here.
  check("decoder",
        {
            {R"({"type": "BPEDecoder", "suffix": "</w>"})", "BPEDecoder(suffix=\"</w>\")"},
            {R"({"type": "BPEDecoder"})", "error: missing field `suffix`"},
            {R"({"type": "BPEDecoder", "suffix": 5})", "error: invalid type: integer `5`, expected a string"},
            {R"({"type": "BPE", "suffix": "x"})", "BPEDecoder(suffix=\"x\")"},
            {R"(["Fuse"])", "BPEDecoder(suffix=\"Fuse\")"},
            {R"(["##", true])", "WordPiece(prefix=\"##\", cleanup=true)"},
            {R"(["<pad>", "|", false])", "CTC(pad_token=\"<pad>\", word_delimiter_token=\"|\", cleanup=false)"},
            {R"([" ", 1, 0])", "Strip(content=\" \", start=1, stop=0)"},
            {R"({"type": "WordPiece", "prefix": "##"})", "error: missing field `cleanup`"},
            {R"({"type": "WordPiece", "cleanup": true})", "error: missing field `prefix`"},
            {R"({"type": "WordPiece", "prefix": "##", "cleanup": null})", "error: invalid type: null, expected a boolean"},
            {R"({"type": "WordPiece", "cleanup": 1, "prefix": 2})", "error: invalid type: integer `1`, expected a boolean"},
            {R"({"type": "CTC"})", "error: missing field `pad_token`"},
            {R"({"type": "CTC", "pad_token": "x", "cleanup": true})", "error: missing field `word_delimiter_token`"},
            {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", "Strip(content=\" \", start=1, stop=0)"},
            {R"({"type": "Strip", "content": "ab", "start": 1, "stop": 0})", "error: invalid value: string \"ab\", expected a character"},
            {R"({"type": "Strip", "content": " ", "start": -1, "stop": 0})", "error: invalid value: integer `-1`, expected usize"},
            {R"({"type": "Strip", "content": " ", "start": 1, "stop": 1.0})", "error: invalid type: floating point `1.0`, expected usize"},
            {R"({"type": "Strip", "content": " ", "start": 3, "start": 2, "stop": 0})", "Strip(content=\" \", start=2, stop=0)"},
            {R"({"type": {"Strip": null}, "content": "\u00e9", "start": 1, "stop": 0})", "Strip(content=\"é\", start=1, stop=0)"},
            {R"({"type": "Fuse"})", "Fuse"},
            {R"({"type": {"Fuse": null}})", "Fuse"},
            {R"({"type": "ByteFallback"})", "ByteFallback"},
            {R"({"type": "Sequence", "decoders": []})", "Sequence[]"},
            {R"({"type": "Sequence"})", "error: missing field `decoders`"},
            {R"({"type": "Sequence", "decoders": null})", "error: invalid type: null, expected a sequence"},
            {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Strip", "content": "ab", "start": 0, "stop": 0}]})",
             "error: invalid value: string \"ab\", expected a character"},
            {R"({"type": "Sequence", "decoders": [{"suffix": "x"}, {"type": "Sequence", "decoders": [{"type": "ByteFallback"}]}]})",
             "Sequence[BPEDecoder(suffix=\"x\"), Sequence[ByteFallback]]"},
            {R"({"type": "Fuse", "type": "Sequence", "decoders": []})", "Sequence[]"},
            {R"({"type": "Sequence", "decoders": [null]})", untagged},
            {R"({"pattern": {"Regex": "("}, "content": ""})", untagged},
            {R"({})", untagged},
            {R"("Fuse")", untagged},
            {R"({"type": "Metaspace", "replacement": "_", "prepend_scheme": "first", "split": false})",
             "Metaspace(replacement=\"_\", prepend_scheme=first, split=false)"},
            {R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})", "Replace(pattern=String(\"▁\"), content=\" \")"},
            {R"({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": false})",
             "ByteLevel(add_prefix_space=true, trim_offsets=true, use_regex=false)"},
        });
}

// A successful load renders only the model kind's name; failures carry the loader's message.
TEST(ReaderModels, KindsAndMessages) {
  // Shared by untagged, null, array, wrong-case and repeated-tag rows, which never reach a model
  // loader.
  const std::string untagged = "error: data did not match any variant of untagged enum ModelUntagged";
  const Case cases[] = {
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})", "BPE"},
      {R"({"type": {"BPE": null}, "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"]]})", "BPE"},
      {R"({"type": "BPE", "vocab": {"a": 0}, "merges": []})", "BPE"},
      {R"({"type": "BPE", "vocab": {"a": 0}})", "error: Missing vocab/merges"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["#version: 0.2", "a b", "ab"]})",
       "error: Merges text file invalid at line 2"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a  b"]})", "error: Merges text file invalid at line 1"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b", ["a", "b"]]})",
       "error: data did not match any variant of untagged enum MergeType"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": null})",
       "error: data did not match any variant of untagged enum MergeType"},
      {R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a x"]})", "error: Token `x` out of vocabulary"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": [["a", "b"]]})", "error: Token `ab` out of vocabulary"},
      {R"({"type": "BPE", "vocab": {"a": 0, "##b": 1, "ab": 2}, "merges": [["a", "##b"]], "continuing_subword_prefix": "##"})",
       "BPE"},
      {R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": [["a", "b"]], "continuing_subword_prefix": "##"})",
       "error: Merge `a b` is invalid: `b` is shorter than the continuing subword prefix `##`; remove the merge or the prefix"},
      {R"({"type": "BPE", "vocab": {"a": 0, "\u00e9": 1}, "merges": [["a", "\u00e9"]], "continuing_subword_prefix": "#"})",
       "error: Merge `a é` is invalid: removing the continuing subword prefix `#` from `é` cuts inside a character; remove the merge or the prefix"},
      {R"({"type": "BPE", "vocab": {}, "merges": [], "dropout": 0})", "BPE"},
      {R"({"type": "BPE", "vocab": {}, "merges": [], "dropout": 1, "unk_token": null})", "BPE"},
      {R"({"type": "BPE", "vocab": {}, "merges": [], "dropout": 1.5})", "error: Dropout should be between 0 and 1, inclusive"},
      {R"({"type": "BPE", "vocab": {"a": 4294967296}, "merges": []})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "BPE", "vocab": {"a": -1}, "merges": []})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"type": "BPE", "vocab": {"a": 1.5}, "merges": []})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"type": "BPE", "vocab": [], "merges": []})", "error: invalid type: sequence, expected a map"},
      {R"({"type": "BPE", "vocab": {}, "merges": [], "fuse_unk": 1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"vocab": {"a": 0}, "unk_token": "a", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100})",
       "WordPiece"},
      {R"({"vocab": {"a": 0}, "unk_token": "a", "continuing_subword_prefix": "##"})", "WordLevel"},
      {R"({"vocab": {"a": 0}, "unk_token": "a", "merges": ["a"]})", "WordLevel"},
      {R"({"vocab": [["a", 0.0]]})", "Unigram"},
      {R"({})", untagged},
      {R"(null)", untagged},
      {R"([])", untagged},
      {R"({"type": "bpe", "vocab": {}, "merges": []})", untagged},
      {R"({"type": "BPE", "type": "BPE", "vocab": {}, "merges": []})", untagged},
      {R"({"type": "WordPiece", "vocab": {}, "unk_token": "a", "continuing_subword_prefix": "##"})",
       "error: missing field `max_input_chars_per_word`"},
      {R"({"type": "WordPiece", "vocab": {}, "unk_token": null, "continuing_subword_prefix": "##", "max_input_chars_per_word": 1})",
       "error: invalid type: null, expected a string"},
      {R"({"type": "WordLevel", "vocab": {}})", "error: missing field `unk_token`"},
      {R"({"type": "Unigram"})", "error: Missing vocab"},
      {R"({"type": "Unigram", "vocab": [], "unk_id": 0})", "error: Unable to load vocab EmptyVocabulary"},
      {R"({"type": "Unigram", "vocab": [["a", 0]], "unk_id": 1})", "error: Unable to load vocab UnkIdNotInVocabulary"},
      {R"({"type": "Unigram", "vocab": []})", "Unigram"},
      {R"({"type": "Unigram", "vocab": [], "byte_fallback": null})", "error: invalid type: null, expected a boolean"},
      {R"({"type": "Unigram", "vocab": [["a"]]})", "error: invalid length 1, expected a tuple of size 2"},
      {R"({"type": "Unigram", "vocab": [["a", 1, 2]]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"type": "Unigram", "vocab": [["a", 3]], "unk_id": 0, "x": {"y": [1]}})", "Unigram"},
  };
  // Models go through model rather than component, and the description is reported on failure.
  for (const auto& c : cases) EXPECT_EQ(model(c.description), c.expected) << c.description;
}

// convert_merge_strings splits each line at a space after dropping the "#version" header, so four
// inputs yield three pairs.
TEST(ReaderModels, MergeStrings) {
  auto got = convert_merge_strings({"#version: 0.2", "a b", " c", "d "});
  // ASSERT stops the test here, so the index checks below never read a failed result.
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // A leading space leaves the first half empty, and the converter itself accepts that.
  EXPECT_EQ((*got)[1], (std::pair<std::string, std::string>{"", "c"}));
  // A trailing space leaves the second half empty.
  EXPECT_EQ((*got)[2], (std::pair<std::string, std::string>{"d", ""}));
}

}  // namespace
}  // namespace lexmint::reader
