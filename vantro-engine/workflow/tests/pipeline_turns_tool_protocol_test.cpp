/*
 * Tests StagedToolDecoder, which stores every generated token id, decodes the whole id sequence to
 * text on each observe, and feeds that text to the envelope parser for a declared tool format.
 * finish_at closes the stream, reports unclosed envelopes and applies the request's ToolPolicy,
 * and its string argument is the stage name that appears in the error text. ByteDecoder makes each
 * id one byte and turns an incomplete trailing UTF-8 sequence into U+FFFD, so a later token can
 * rewrite text already shown and the tests can check that the parser restarts on such rewrites.
 * Other cases check that any split of the stream gives the same calls, that snapshot and assign
 * restore all observable state, and that errors stay sticky until a rewrite clears them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/turns/staged_tool_protocol.hpp"

namespace {

using vantro::TokenId;
using vantro::engine::ToolCall;
using vantro::engine::values::TokenTextDecoder;
using vantro::engine::workflow::ToolCalls;
using vantro::engine::ToolProtocolError;
using vantro::engine::turns::StagedToolDecoder;
using vantro::engine::turns::StagedToolError;
using vantro::engine::turns::ToolPolicy;
using vantro::metadata::ToolEnvelopeFormat;
using vantro::ort::OrtError;

// The one id ByteDecoder refuses, used to provoke a decode failure.
constexpr TokenId kUndecodable = 1000;

// Byte-level tokens: id b is the byte b. A trailing incomplete UTF-8 sequence decodes as U+FFFD,
// so the token that completes it rewrites the end of the text, as real byte-level decoders do.
class ByteDecoder final : public TokenTextDecoder {
 public:
  // The whole span is decoded on every call; nothing is kept between calls, as the decoder is
  // const and stateless.
  std::expected<std::string, OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    std::string out;
    for (TokenId id : ids) {
      if (id == kUndecodable) return std::unexpected(OrtError::tokenizer("unknown id 1000"));
      out.push_back(static_cast<char>(id));
    }
    // Walk back over continuation bytes (10xxxxxx) to find the lead byte of the last character; if
    // only continuation bytes exist, lead reaches 0 and the text is left as is.
    std::size_t lead = out.size();
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(out[lead - 1]);
      // The lead byte gives the sequence length: 0xF0 and above 4, 0xE0 and above 3, 0xC0 and
      // above 2, anything else 1, so ASCII and stray continuation bytes need no completion.
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      // Example: "\xC3" alone has 1 of 2 bytes and becomes EF BF BD; adding "\xA9" gives 2 of 2
      // bytes, so "é" stays and the earlier replacement character disappears from the text.
      if (need > 1 && out.size() - (lead - 1) < need) out.replace(lead - 1, std::string::npos, "\xEF\xBF\xBD");
    }
    return out;
  }
};

std::vector<TokenId> bytes(std::string_view text) {
  std::vector<TokenId> ids;
  // Iterating as unsigned char keeps bytes 0x80 and above as ids 128 to 255 rather than negative
  // values.
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

// "none" marks an absent result, while an empty call list renders as an empty string, so the two
// stay distinguishable.
std::string render(const std::optional<ToolCalls>& calls) {
  if (!calls) return "none";
  std::string s;
  for (const auto& c : *calls) s += c.id + "/" + c.name + "/" + c.arguments + ";";
  return s;
}

// Compares every observable field, including the parser's text, envelope state and sticky error,
// so a restore that missed any one of them fails.
void expect_same_state(const StagedToolDecoder& a, const StagedToolDecoder& b, const std::string& where) {
  EXPECT_EQ(a.token_ids(), b.token_ids()) << where;
  EXPECT_EQ(a.text(), b.text()) << where;
  EXPECT_EQ(a.parser().text(), b.parser().text()) << where;
  EXPECT_EQ(a.parser().in_envelopes(), b.parser().in_envelopes()) << where;
  EXPECT_EQ(a.parser().sticky_error(), b.parser().sticky_error()) << where;
  EXPECT_EQ(render(a.parsed_calls()), render(b.parsed_calls())) << where;
}

const ByteDecoder kDecoder;

TEST(StagedToolDecoder, EverySplitOfTheStreamGivesTheSameCalls) {
  const struct {
    const char* name;
    ToolEnvelopeFormat format;
    std::string text;
    std::string calls;
  } cases[] = {
      {"tagged-json after prose", ToolEnvelopeFormat::TaggedJson,
       "Sure. <tool_call>{\"name\":\"get\",\"arguments\":{\"city\":\"Zürich\"}}</tool_call>",
       "call_0/get/{\"city\":\"Zürich\"};"},
      {"two tagged-json calls", ToolEnvelopeFormat::TaggedJson,
       "<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>\n<tool_call>{\"name\":\"b\",\"arguments\":{\"n\":1}}"
       "</tool_call>",
       "call_0/a/{};call_1/b/{\"n\":1};"},
      {"kelo-xml", ToolEnvelopeFormat::KeloXml,
       "<kelo:invoke name=\"get\"><kelo:parameter name=\"n\">42</kelo:parameter></kelo:invoke>",
       "call_0/get/{\"n\":42};"},
      {"no envelope", ToolEnvelopeFormat::TaggedJson, "plain answer, é and <b>", "none"},
  };
  for (const auto& c : cases) {
    const auto ids = bytes(c.text);
    // Splits run from 0 to the full length inclusive, so an empty first or second chunk is
    // covered, and several splits fall inside multi-byte characters such as "ü" and "é", forcing
    // rewrites of the tail.
    for (std::size_t split = 0; split <= ids.size(); ++split) {
      StagedToolDecoder d(c.format, ToolPolicy::none());
      const std::string where = std::string(c.name) + " split " + std::to_string(split);
      ASSERT_TRUE(d.observe(kDecoder, std::span(ids).first(split))) << where;
      ASSERT_TRUE(d.observe(kDecoder, std::span(ids).subspan(split))) << where;
      EXPECT_EQ(d.text(), c.text) << where;
      // Calls are checked only after finish_at, which checks for unclosed envelopes and applies
      // the policy.
      auto finished = d.finish_at("semantic commit");
      ASSERT_TRUE(finished) << where << ": " << finished.error().display();
      EXPECT_EQ(render(*finished), c.calls) << where;
    }
    // One token at a time: the calls appear as soon as the last envelope closes.
    StagedToolDecoder d(c.format, ToolPolicy::none());
    std::optional<ToolCalls> seen;
    for (TokenId id : ids) {
      auto r = d.observe(kDecoder, std::span(&id, 1));
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // observe yields calls only on the call where they become available; seen keeps the last
      // such value and stays empty for text with no envelope.
      if (*r) seen = *r;
    }
    EXPECT_EQ(render(seen), c.calls) << c.name;
  }
}

// A snapshot is taken at every cut, the decoder is then run to a successful finish, and assign
// must bring it back to the state of a decoder that only ever saw the prefix.
TEST(StagedToolDecoder, SnapshotAndAssignRestoreEveryField) {
  const std::string text = "ok <tool_call>{\"name\":\"f\",\"arguments\":{\"s\":\"ü\"}}</tool_call>";
  const auto ids = bytes(text);
  // The at_least_one policy is met by the single call, so any failure here comes from restoring,
  // not from the policy.
  for (std::size_t cut = 0; cut <= ids.size(); ++cut) {
    StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::at_least_one());
    StagedToolDecoder reference(ToolEnvelopeFormat::TaggedJson, ToolPolicy::at_least_one());
    ASSERT_TRUE(d.observe(kDecoder, std::span(ids).first(cut)));
    ASSERT_TRUE(reference.observe(kDecoder, std::span(ids).first(cut)));
    auto snap = d.snapshot();
    ASSERT_TRUE(d.observe(kDecoder, std::span(ids).subspan(cut)));
    ASSERT_TRUE(d.finish_at("semantic commit"));
    d.assign(*snap);
    expect_same_state(d, reference, "cut " + std::to_string(cut));
    // The restored decoder continues exactly like one that never saw the rest.
    ASSERT_TRUE(d.observe(kDecoder, std::span(ids).subspan(cut)));
    auto finished = d.finish_at("semantic commit");
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(render(*finished), "call_0/f/{\"s\":\"ü\"};");
  }
}

// A snapshot taken after a finish keeps the parsed calls; a later malformed tail and its sticky
// error are undone by restoring it.
TEST(StagedToolDecoder, SnapshotKeepsParsedCallsAndDropsALaterStickyError) {
  const auto call = bytes("<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>");
  StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  StagedToolDecoder reference(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  for (auto* decoder : {&d, &reference}) {
    ASSERT_TRUE(decoder->observe(kDecoder, call));
    ASSERT_TRUE(decoder->finish_at("semantic commit"));
  }
  auto snap = d.snapshot();
  // Text after a closed envelope is malformed, so this observe fails and leaves a sticky error in
  // the parser.
  ASSERT_FALSE(d.observe(kDecoder, bytes(" trailing")));
  ASSERT_TRUE(d.parser().sticky_error());
  d.assign(*snap);
  expect_same_state(d, reference, "restored");
  EXPECT_EQ(render(d.parsed_calls()), "call_0/f/{};");
  EXPECT_FALSE(d.parser().sticky_error());
  auto finished = d.finish_at("semantic commit");
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(render(*finished), "call_0/f/{};");
}

TEST(StagedToolDecoder, ARewrittenTailResetsTheParser) {
  // The first byte of "é" decodes as U+FFFD; the second rewrites it. Parsing only the suffix
  // would leave the replacement character inside the argument.
  StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  const auto head = bytes("<tool_call>{\"name\":\"f\",\"arguments\":{\"s\":\"\xC3");
  ASSERT_TRUE(d.observe(kDecoder, head));
  EXPECT_TRUE(d.text().ends_with("\xEF\xBF\xBD"));
  ASSERT_TRUE(d.observe(kDecoder, bytes("\xA9\"}}</tool_call>")));
  // The parser holds the full re-decoded text with "é", showing that it reparsed from the start
  // instead of appending the new suffix.
  EXPECT_EQ(d.parser().text(), "<tool_call>{\"name\":\"f\",\"arguments\":{\"s\":\"é\"}}</tool_call>");
  auto finished = d.finish_at("semantic commit");
  ASSERT_TRUE(finished);
  EXPECT_EQ(render(*finished), "call_0/f/{\"s\":\"é\"};");
}

TEST(StagedToolDecoder, FinishAppliesThePolicyAndReportsOpenEnvelopes) {
  const std::string two_calls =
      "<tool_call>{\"name\":\"zeta\",\"arguments\":{}}</tool_call><tool_call>{\"name\":\"alpha\",\"arguments\":{}}"
      "</tool_call>";
  const struct {
    const char* name;
    ToolEnvelopeFormat format;
    ToolPolicy policy;
    std::string text;
    std::string result;  // rendered calls, or the error text
  } cases[] = {
      {"open envelope", ToolEnvelopeFormat::TaggedJson, ToolPolicy::none(), "<tool_call>{\"name\":",
       "declared tool protocol tagged-json@v1 produced incomplete staged output at semantic commit"},
      {"open kelo envelope", ToolEnvelopeFormat::KeloXml, ToolPolicy::none(), "<kelo:invoke name=\"f\">",
       "declared tool protocol kelo-xml@v1 produced incomplete staged output at semantic commit"},
      {"no call, none required", ToolEnvelopeFormat::TaggedJson, ToolPolicy::none(), "hello", "none"},
      {"no call, at least one required", ToolEnvelopeFormat::TaggedJson, ToolPolicy::at_least_one(), "hello",
       "declared tool protocol tagged-json@v1 violated the request tool policy at semantic commit: the model "
       "produced no tool call, but at least one was required"},
      {"no call, function required", ToolEnvelopeFormat::TaggedJson, ToolPolicy::require("get"), "hello",
       "declared tool protocol tagged-json@v1 violated the request tool policy at semantic commit: the model "
       "produced no tool call, but function get was required"},
      {"other functions called", ToolEnvelopeFormat::TaggedJson, ToolPolicy::require("get"), two_calls,
       "declared tool protocol tagged-json@v1 violated the request tool policy at semantic commit: function get "
       "was required, but parsed function name(s) were {\"alpha\", \"zeta\"}"},
      {"required function called", ToolEnvelopeFormat::TaggedJson, ToolPolicy::require("alpha"), two_calls,
       "call_0/zeta/{};call_1/alpha/{};"},
      {"malformed", ToolEnvelopeFormat::TaggedJson, ToolPolicy::none(),
       "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call> bye",
       "declared tool protocol tagged-json@v1 produced malformed staged output: tagged-json@v1 has trailing text "
       "after a tool_call envelope"},
  };
  for (const auto& c : cases) {
    StagedToolDecoder d(c.format, c.policy);
    (void)d.observe(kDecoder, bytes(c.text));
    auto finished = d.finish_at("semantic commit");
    EXPECT_EQ(finished ? render(*finished) : finished.error().display(), c.result) << c.name;
    // A failed finish leaves no parsed calls behind.
    if (finished) EXPECT_EQ(render(d.parsed_calls()), c.result) << c.name;
    else EXPECT_FALSE(d.parsed_calls()) << c.name;
  }
}

TEST(StagedToolDecoder, MalformedOutputStaysReportedUntilTheTextIsRewritten) {
  StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  const std::string expected =
      "declared tool protocol tagged-json@v1 produced malformed staged output: tagged-json@v1 has trailing text after "
      "a tool_call envelope";
  auto first = d.observe(kDecoder, bytes("<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call> x"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), expected);
  // Appending a newline to malformed text does not clear the error; only a rewrite of earlier text
  // can.
  auto later = d.observe(kDecoder, bytes("\n"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), expected);
  auto finished = d.finish_at("semantic commit");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(), expected);
  // Through the decode core's interface the same text arrives as the protocol error.
  auto via_core = d.finish("semantic commit");
  ASSERT_FALSE(via_core);
  EXPECT_EQ(std::get<ToolProtocolError>(via_core.error()).text, expected);
}

// "\xE3\x80\x80" is U+3000, a white space. Until its last byte arrives the tail decodes as U+FFFD,
// trailing text after the envelope; appends keep that error, the rewrite to U+3000 clears it.
TEST(StagedToolDecoder, ARewriteClearsAStickyError) {
  StagedToolDecoder d(ToolEnvelopeFormat::TaggedJson, ToolPolicy::none());
  ASSERT_TRUE(d.observe(kDecoder, bytes("<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>")));
  const std::string malformed =
      "declared tool protocol tagged-json@v1 produced malformed staged output: tagged-json@v1 has trailing text after "
      "a tool_call envelope";
  // After either byte the tail still decodes as U+FFFD, since E3 needs three bytes, so each
  // observe reports the trailing-text error.
  for (std::string_view part : {"\xE3", "\x80"}) {
    auto r = d.observe(kDecoder, bytes(part));
    ASSERT_FALSE(r) << d.text();
    EXPECT_EQ(r.error().display(), malformed);
  }
  // The third byte completes U+3000, so the tail is rewritten to white space, which the parser
  // accepts after the envelope.
  auto rewritten = d.observe(kDecoder, bytes("\x80"));
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  EXPECT_FALSE(d.parser().sticky_error());
  // After the rewrite the parser was rebuilt from the full text, so its text matches the decoder's
  // text exactly.
  EXPECT_EQ(d.parser().text(), d.text());
  auto finished = d.finish_at("semantic commit");
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(render(*finished), "call_0/f/{};");
}

// On a decode failure the id is still appended to token_ids, while text keeps the last successful
// decode, "ab".
TEST(StagedToolDecoder, DecodeFailureKeepsTheIdsAndTheText) {
  StagedToolDecoder d(ToolEnvelopeFormat::KeloXml, ToolPolicy::none());
  ASSERT_TRUE(d.observe(kDecoder, bytes("ab")));
  const TokenId bad = kUndecodable;
  auto r = d.observe(kDecoder, std::span(&bad, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StagedToolError::Kind::DecodeFailure);
  // The display wraps the tokenizer error's own display after the format name.
  EXPECT_EQ(r.error().display(),
            "failed to decode staged generated tokens for tool protocol kelo-xml@v1: Tokenizer error: unknown id 1000");
  EXPECT_EQ(d.token_ids(), (std::vector<TokenId>{'a', 'b', kUndecodable}));
  EXPECT_EQ(d.text(), "ab");
}

}  // namespace
