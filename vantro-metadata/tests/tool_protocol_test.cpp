// Tool-call envelopes, their incremental buffer and the extension registry.
#include <gtest/gtest.h>

#include "vantro/document/json.hpp"
#include "vantro/metadata/extension_registry.hpp"
#include "vantro/metadata/tool_protocol.hpp"

namespace vantro::metadata {
namespace {

using K = ToolParseOutcome::Kind;
// J and X abbreviate the two envelope formats so each table row below fits its format in one short
// field.
constexpr auto J = ToolEnvelopeFormat::TaggedJson;
constexpr auto X = ToolEnvelopeFormat::KeloXml;

// "kind" or "calls: id/name/args; ..." or "error: message".
std::string show(const ToolParseOutcome& o) {
  // Each outcome becomes a single string, so a case can compare kind, ids, names and arguments in
  // one EXPECT_EQ; Error carries its message, and Calls and FinalCalls share a branch that differs
  // only in the "calls:" or "final:" prefix.
  switch (o.kind) {
    case K::NoToolCall: return "none";
    case K::Incomplete: return "incomplete";
    case K::Error: return "error: " + o.message;
    case K::Calls:
    case K::FinalCalls: {
      std::string s = o.kind == K::Calls ? "calls:" : "final:";
      for (const auto& c : o.calls) s += " " + c.id + "/" + c.name + "/" + c.arguments + ";";
      return s;
    }
  }
  // Reached only if kind holds a value that none of the listed enumerators match; it keeps the
  // function returning a string on every path.
  return "?";
}

// Builds n identical well-formed tagged-json envelopes, each followed by a newline, calling f with
// empty arguments; for example, n = 2 yields two calls that parse as call_0 and call_1.
std::string envelopes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>\n";
  return s;
}

// One table row: name labels failures, and expected holds show()'s rendering of the parse, or is
// empty when only an error prefix is checked.
struct Case {
  const char* name;
  ToolEnvelopeFormat format;
  std::string text;
  std::string expected;
};

// Pins which prefixes count as none and which as incomplete, where prose may appear, id numbering
// from call_0, argument normalization and the name and call-count bounds. Spaces inside arguments
// are dropped ({"x": 1} becomes {"x":1}), while key order is kept (b before a).
TEST(ToolProtocol, TaggedJsonOutcomes) {
  // 256 bytes is the largest accepted name; the next case appends one more 'n' to reach 257, which
  // is rejected with the 1-to-256 message.
  const std::string name256(256, 'n');
  const Case cases[] = {
      {"empty", J, "", "none"},
      {"white space", J, " \n\t", "none"},
      {"partial opening tag", J, "  <tool", "incomplete"},
      {"plain word", J, "hello", "none"},
      {"prose ending in a partial tag", J, "I will call <tool_c", "incomplete"},
      {"prose before the first envelope", J, "word <tool_call>{\"name\":\"f\",\"arguments\":{\"x\":1}}</tool_call>",
       "calls: call_0/f/{\"x\":1};"},
      {"open envelope", J, "<tool_call>{\"name\":", "incomplete"},
      {"envelope then partial tag", J, "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call>\n<tool_",
       "incomplete"},
      {"trailing word", J, "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call> bye",
       "error: tagged-json@v1 has trailing text after a tool_call envelope"},
      {"text between", J,
       "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call> and\n<tool_call>{\"name\":\"g\",\"arguments\":{}}"
       "</tool_call>",
       "error: tagged-json@v1 has non-whitespace text between tool_call envelopes: \" and\\n\""},
      {"two calls, ids numbered", J,
       "<tool_call>{\"name\":\"f\",\"arguments\":{\"x\": 1}}</tool_call>\n<tool_call>{\"name\":\"g\","
       "\"parameters\":{\"b\":[1, 2],\"a\":null}}</tool_call>",
       "calls: call_0/f/{\"x\":1}; call_1/g/{\"b\":[1,2],\"a\":null};"},
      {"duplicate id", J,
       "<tool_call>{\"name\":\"f\",\"arguments\":{}}</tool_call><tool_call>{\"id\":\"call_0\",\"name\":\"g\","
       "\"arguments\":{}}</tool_call>",
       "error: tagged-json@v1 call 1 has an empty, oversized, or duplicate id"},
      {"own id kept", J, "<tool_call>{\"id\":\"a1\",\"name\":\"f\",\"arguments\":{}}</tool_call>", "calls: a1/f/{};"},
      {"arguments win over parameters", J,
       "<tool_call>{\"name\":\"f\",\"parameters\":{\"p\":1},\"arguments\":{\"a\":2}}</tool_call>",
       "calls: call_0/f/{\"a\":2};"},
      {"no arguments", J, "<tool_call>{\"name\":\"f\"}</tool_call>",
       "error: tagged-json@v1 call 0 is missing required arguments or parameters"},
      {"array arguments", J, "<tool_call>{\"name\":\"f\",\"arguments\":[1]}</tool_call>",
       "error: tagged-json@v1 call 0 arguments or parameters must be a JSON object"},
      {"name not a string", J, "<tool_call>{\"name\":3,\"arguments\":{}}</tool_call>",
       "error: tagged-json@v1 call 0 is missing a string name"},
      {"name of 256 bytes", J, "<tool_call>{\"name\":\"" + name256 + "\",\"arguments\":{}}</tool_call>",
       "calls: call_0/" + name256 + "/{};"},
      {"name of 257 bytes", J, "<tool_call>{\"name\":\"" + name256 + "n\",\"arguments\":{}}</tool_call>",
       "error: tagged-json@v1 call 0 name must contain 1 to 256 bytes"},
      {"32 calls", J, envelopes(32), "calls:" + [] {
         // The expected list runs " call_0/f/{};" through " call_31/f/{};", so every generated
         // call is named f and numbered in order.
         std::string s;
         for (int i = 0; i < 32; ++i) s += " call_" + std::to_string(i) + "/f/{};";
         return s;
       }()},
      {"33 calls", J, envelopes(33), "error: tagged-json@v1 must contain from 1 to 32 calls"},
      {"invalid JSON", J, "<tool_call>{\"name\" 1}</tool_call>", ""},
  };
  for (const auto& c : cases) {
    const std::string got = show(parse_tool_call_envelopes(c.format, c.text));
    // An empty expected marks the invalid-JSON case, whose tail is the JSON reader's own message;
    // only the fixed prefix is pinned, so that wording can change without breaking the test.
    if (c.expected.empty()) {
      // Both the case name and the actual rendering go into the failure message, because the full
      // text is not compared.
      EXPECT_TRUE(got.starts_with("error: tagged-json@v1 tool_call envelope contains invalid JSON: ")) << c.name << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Pins several kelo-xml rules. Parameter text that reads as a JSON number becomes a number (42).
// Other text stays a string, entity-decoded once, with its spaces kept (" hi "). The name
// attribute must be double-quoted and a whole attribute, not the tail of one such as data-name.
// "&amp;lt;" decodes to "&lt;", never on to "<".
TEST(ToolProtocol, KeloXmlOutcomes) {
  const Case cases[] = {
      {"white space", X, "  ", "none"},
      {"partial prefix", X, " <kelo:in", "incomplete"},
      {"plain answer", X, "The answer is 4.", "none"},
      {"parameter kinds", X,
       "<kelo:invoke name=\"get\"><kelo:parameter name=\"n\">42</kelo:parameter>"
       "<kelo:parameter name=\"s\">&lt;a&gt;</kelo:parameter><kelo:parameter name=\"w\"> hi </kelo:parameter>"
       "</kelo:invoke>",
       "calls: call_0/get/{\"n\":42,\"s\":\"<a>\",\"w\":\" hi \"};"},
      {"prose before", X, "Sure.\n<kelo:invoke name=\"f\"></kelo:invoke>", "calls: call_0/f/{};"},
      {"duplicate parameter", X,
       "<kelo:invoke name=\"f\"><kelo:parameter name=\"a\">1</kelo:parameter><kelo:parameter name=\"a\">2"
       "</kelo:parameter></kelo:invoke>",
       "error: kelo-xml@v1 invoke envelope has duplicate parameter names"},
      {"nested parameter", X,
       "<kelo:invoke name=\"f\"><kelo:parameter name=\"a\"><kelo:parameter name=\"b\">1</kelo:parameter>"
       "</kelo:invoke>",
       "error: kelo-xml@v1 does not permit nested parameter envelopes"},
      {"text between invokes", X,
       "<kelo:invoke name=\"f\"></kelo:invoke>x<kelo:invoke name=\"g\"></kelo:invoke>",
       "error: kelo-xml@v1 has non-whitespace text between invoke envelopes: \"x\""},
      {"single-quoted name", X, "<kelo:invoke name='f'></kelo:invoke>",
       "error: kelo-xml@v1 invoke envelope is missing its quoted name attribute"},
      {"name only as the tail of another attribute", X, "<kelo:invoke data-name=\"f\"></kelo:invoke>",
       "error: kelo-xml@v1 invoke envelope is missing its quoted name attribute"},
      {"name after another attribute", X, "<kelo:invoke xname=\"a\" name=\"f\"></kelo:invoke>", "calls: call_0/f/{};"},
      {"parameter without name", X, "<kelo:invoke name=\"f\"><kelo:parameter>1</kelo:parameter></kelo:invoke>",
       "error: kelo-xml@v1 parameter envelope is missing its quoted name attribute"},
      {"text outside parameters", X, "<kelo:invoke name=\"f\">oops</kelo:invoke>",
       "error: kelo-xml@v1 invoke envelope contains text outside parameter envelopes"},
      {"open start tag", X, "<kelo:invoke name=\"f\"", "incomplete"},
      {"open parameter", X, "<kelo:invoke name=\"f\"><kelo:parameter name=\"a\">1</kelo:invoke>", "incomplete"},
      {"trailing text", X, "<kelo:invoke name=\"f\"></kelo:invoke> done",
       "error: kelo-xml@v1 has non-whitespace trailing text after an invoke envelope: \"done\""},
      {"entity not decoded twice", X,
       "<kelo:invoke name=\"a&amp;lt;b\"><kelo:parameter name=\"p\">&amp;quot;</kelo:parameter></kelo:invoke>",
       "calls: call_0/a&lt;b/{\"p\":\"&quot;\"};"},
  };
  // Every kelo-xml case has a full expected string, so no prefix-only branch is needed here.
  for (const auto& c : cases) EXPECT_EQ(show(parse_tool_call_envelopes(c.format, c.text)), c.expected) << c.name;
}

TEST(ToolProtocol, IncrementalBufferAndLimit) {
  // Chunks of one call arrive; the call completes once closed and the final parse names it final.
  ToolOutputBuffer b;
  // The opening tag is split across the first two chunks, so each of them stays incomplete; only
  // the third chunk closes the envelope and yields the call.
  const char* chunks[] = {"Let me check. <to", "ol_call>{\"name\":", "\"f\",\"arguments\":{}}</tool_call>"};
  const char* expected[] = {"incomplete", "incomplete", "calls: call_0/f/{};"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(show(check_tool_output_limit(b, J, chunks[i])), expected[i]) << i;
  // The buffer is moved into the final parse, which reports the same call under the "final:"
  // prefix instead of "calls:".
  EXPECT_EQ(show(parse_tool_calls_final(std::move(b), J)), "final: call_0/f/{};");

  // A long plain answer never reaches the limit and ends without a call, even after a stray "<".
  ToolOutputBuffer plain;
  // 40 blocks of 4096 bytes total 163840, well past the 65536-byte limit, yet plain prose stays
  // "none" because the limit applies only from the first envelope onward.
  const std::string block(4096, 'a');
  for (int i = 0; i < 40; ++i) EXPECT_EQ(show(check_tool_output_limit(plain, J, block)), "none");
  EXPECT_EQ(show(check_tool_output_limit(plain, J, " a <")), "incomplete");
  // The buffer keeps only a short tail, enough to hold a possible partial tag like " a <", rather
  // than the 160 KiB of prose already seen.
  EXPECT_LT(plain.text().size(), 16u);
  EXPECT_EQ(show(parse_tool_calls_final(std::move(plain), J)), "none");

  // From the first envelope on, the limit holds and its error is sticky.
  ToolOutputBuffer big;
  // The exact text every limit failure below must match.
  const std::string limit =
      "error: tool output exceeds the 65536-byte protocol limit; reduce the model envelope";
  // The first chunk opens an envelope and leaves a JSON string unterminated, so the following
  // blocks all count as envelope bytes.
  EXPECT_EQ(show(check_tool_output_limit(big, J, block + "<tool_call>{\"name\":\"f\",\"arguments\":{\"s\":\"")),
            "incomplete");
  std::string last;
  // The loop stops as soon as the limit error appears; 20 more 4096-byte blocks add 81920 envelope
  // bytes, more than 65536, so the limit must be reached within it.
  for (int i = 0; i < 20 && last != limit; ++i) last = show(check_tool_output_limit(big, J, block));
  EXPECT_EQ(last, limit);
  // Closing the envelope after the limit is hit still returns the limit error, and so does the
  // final parse.
  EXPECT_EQ(show(check_tool_output_limit(big, J, "\"}}</tool_call>")), limit);
  EXPECT_EQ(show(parse_tool_calls_final(std::move(big), J)), limit);

  // A malformed call is sticky too: continuing cannot repair it.
  ToolOutputBuffer broken;
  // The single-quoted name is rejected as soon as the start tag is complete, before the invoke is
  // closed, and the later closing tag cannot clear the error.
  EXPECT_EQ(show(check_tool_output_limit(broken, X, "<kelo:invoke name='f'>")),
            "error: kelo-xml@v1 invoke envelope is missing its quoted name attribute");
  EXPECT_EQ(show(check_tool_output_limit(broken, X, "</kelo:invoke>")),
            "error: kelo-xml@v1 invoke envelope is missing its quoted name attribute");
  // The whole-text parse bounds the envelope part too.
  EXPECT_EQ(show(parse_tool_call_envelopes(J, "<tool_call>" + std::string(65536, ' '))), limit);
}

// The package name passed to tool_protocol::resolve becomes the "pkg.package.tool_protocol" prefix
// of its error; the supplied-protocol variant takes only the identity/version pair.
TEST(ToolProtocol, Resolve) {
  EXPECT_EQ(tool_protocol::resolve({"tagged-json", "v1"}, "pkg"), ToolEnvelopeFormat::TaggedJson);
  EXPECT_EQ(resolve_supplied_tool_protocol({"kelo-xml", "v1"}), ToolEnvelopeFormat::KeloXml);
  auto bad = tool_protocol::resolve({"tagged-json", "v2"}, "pkg");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "pkg.package.tool_protocol requires extension 'tagged-json@v2' on the tool protocol surface, but that "
            "version is not registered. Registered versions for 'tagged-json': v1. Use a registered tool protocol "
            "exact pair implemented by this runtime; do not add required_capabilities or a core capability flag.");
}

// "p" is the requester prefix and "R" the remedy appended to each error. The rows show that
// identity matching is case-sensitive (Tagged-JSON fails) and that a pair registered on another
// surface is pointed there. Known-but-unavailable pairs fail closed and name their consumer.
TEST(ExtensionRegistry, Lookups) {
  // tool carries no refusal, while checkpoint carries the reason "no impl" and the remedy "omit
  // it"; each one's scope text appears inside the messages below.
  const ConsumerCapability tool{"scope", std::nullopt};
  const ConsumerCapability checkpoint{"portable state checkpoint adapters on every backend/profile",
                                      ConsumerRefusal{"no impl", "omit it"}};
  struct Row {
    ExtensionSurface surface;
    const char* identity;
    const char* version;
    const ConsumerCapability* consumer;
    // An admitted row is checked for its identity and resolving module instead of an error text.
    std::string expected;  // empty: admitted
  };
  using S = ExtensionSurface;
  const Row rows[] = {
      {S::ToolProtocol, "tagged-json", "v1", &tool, ""},
      {S::ToolProtocol, "json", "v1", &tool,
       "p requires extension 'json@v1' on the tool protocol surface, but identity 'json' is not registered there. "
       "Registered exact pairs for this surface: tagged-json@v1, kelo-xml@v1. R"},
      {S::ToolProtocol, "Tagged-JSON", "v1", &tool,
       "p requires extension 'Tagged-JSON@v1' on the tool protocol surface, but identity 'Tagged-JSON' is not "
       "registered there. Registered exact pairs for this surface: tagged-json@v1, kelo-xml@v1. R"},
      {S::SpeculativeExecutionContract, "vantro.dflash-flat-block", "3", &tool,
       "p requires extension 'vantro.dflash-flat-block@3' on the speculative execution contract surface, but that "
       "version is not registered. Registered versions for 'vantro.dflash-flat-block': 1, 2. R"},
      {S::ToolProtocol, "vantro.telemetry", "1", &tool,
       "p requires extension 'vantro.telemetry@1' on the tool protocol surface, but the exact pair is registered "
       "for component adapter ABI. Declare it only at 'pipeline.workflow.components.<name>.implementation { kind: "
       "adapter }', or use a registered tool protocol pair. R"},
      {S::StateCheckpointAdapter, "vantro.kv-checkpoint", "1", &checkpoint,
       "p requires known extension 'vantro.kv-checkpoint@1', but its authoritative registry status is 'known, but "
       "unavailable (fail closed)' at consumer 'vantro_metadata::validation::validate_checkpoint_extension' (scope: "
       "portable state checkpoint adapters on every backend/profile). Refusing before artifact/session/state "
       "allocation. R"},
      {S::SpeculativeExecutionContract, "vantro.dflash-flat-block", "2", &tool,
       "p requires known extension 'vantro.dflash-flat-block@2', but its authoritative registry status is 'known, "
       "but unavailable (fail closed)' at consumer 'vantro_engine::WorkflowExecutionAdmission' (scope: scope). "
       "Refusing before artifact/session/state allocation. R"},
      {S::AdapterArtifactLoader, "vantro.adapters.json", "1", &checkpoint,
       "p requires extension 'vantro.adapters.json@1', but consumer 'vantro_metadata::validate_adapter_service' does "
       "not support the requested backend/profile (scope: portable state checkpoint adapters on every "
       "backend/profile): no impl. Refusing before artifact/session/state allocation. omit it"},
  };
  for (const auto& r : rows) {
    auto got = resolve_registered_extension(r.surface, r.identity, r.version, "p", *r.consumer, "R");
    if (r.expected.empty()) {
      ASSERT_TRUE(got.has_value()) << r.identity;
      // Admission returns the matched registry row and the module that resolves it; only
      // tagged-json@v1 is admitted here.
      EXPECT_EQ(got->row->identity, r.identity);
      EXPECT_EQ(got->module, "vantro_metadata::tool_protocol::resolve");
    } else {
      ASSERT_FALSE(got.has_value()) << r.identity;
      EXPECT_EQ(got.error().text(), r.expected) << r.identity;
    }
  }
  // The registry holds 19 rows in all, so adding or removing a row means updating this count.
  EXPECT_EQ(extension_registry().size(), 19u);
}

}  // namespace
}  // namespace vantro::metadata
