/*
 * Tests the EngineError value: which Kind each way of building one yields, reading a typed payload
 * back by type through cause<T>(), and the exact texts of plain() and chained(). plain() gives the
 * outermost text only, while chained() joins every layer and underlying cause with ": ". The
 * table-driven tests gather named cases in a vector and stream each name into its expectation, so
 * a failure points at its row.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "engine/errors/component_errors.hpp"
#include "engine/errors/conversions.hpp"
#include "engine/errors/format.hpp"
#include "engine/errors/session_errors.hpp"

namespace vantro::engine {
namespace {

// As the chained text checked below shows, this error renders as "need 4 pages, have 1": the first
// field is pages needed and the second is pages available.
kv::KvError kv_out_of_memory() {
  return kv::KvError(kv::KvError::OutOfMemory{4, 1});
}

// The Kind follows the source. A static message is Message, a GovernorError passed through
// resource_limit_error is Governor, and a session error wrapped directly is Typed.
TEST(EngineErrorValue, KindsAndTypedPayloads) {
  EXPECT_EQ(error_from_static_message("x").kind(), EngineError::Kind::Message);
  EXPECT_EQ(resource_limit_error(scheduler::GovernorError{}).kind(), EngineError::Kind::Governor);
  auto session = EngineError(WorkflowSessionError{WorkflowSessionError::ExclusiveLeaseConflict{"s1"}});
  EXPECT_EQ(session.kind(), EngineError::Kind::Typed);
  ASSERT_NE(session.cause<WorkflowSessionError>(), nullptr);
  // Asking for a type other than the one carried returns nullptr rather than failing.
  EXPECT_EQ(session.cause<ToolProtocolError>(), nullptr);
  // The session error's value is a variant, so the specific alternative is checked, not only the
  // outer type.
  EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::ExclusiveLeaseConflict>(session.cause<WorkflowSessionError>()->value));
  // The typed error survives contexts.
  auto wrapped = std::move(session).with_context("generating");
  // with_context consumed session through std::move, so only wrapped is used from here on.
  EXPECT_NE(wrapped.cause<WorkflowSessionError>(), nullptr);
  // context() returns the text just added.
  EXPECT_EQ(wrapped.context(), "generating");
}

TEST(EngineErrorValue, ConvertedComponentErrors) {
  // The expected text comes from the platform's error_code message, because that text differs
  // between standard libraries.
  const std::string io_text = std::make_error_code(std::errc::permission_denied).message();
  struct Case {
    const char* name;
    EngineError error;
    std::string chained;
  };
  std::vector<Case> cases;
  // The I/O text appears twice in the chain: once in the "IO error: " display and once more as the
  // error_code cause beneath it.
  cases.push_back({"metadata I/O", EngineError(metadata::MetadataLoadError::io(std::make_error_code(std::errc::permission_denied), io_text)),
                   "IO error: " + io_text + ": " + io_text});
  cases.push_back({"metadata parse", EngineError(metadata::MetadataLoadError::parse("bad yaml")), "Parse error: bad yaml"});
  // The loader error is filled field by field. Kind ProtobufParse picks the "failed to parse ONNX
  // protobuf:" prefix in front of the text.
  orvik::loader::LoaderError loader;
  loader.kind = orvik::loader::LoaderError::Kind::ProtobufParse;
  loader.text = "truncated";
  cases.push_back({"loader", EngineError(loader), "failed to parse ONNX protobuf: truncated"});
  // A bare std::error_code converts without an "IO error" prefix and contributes its message once,
  // under the added context.
  cases.push_back({"I/O error under an owned context",
                   EngineError(std::make_error_code(std::errc::permission_denied)).with_context("reading 'x.onnx'"),
                   "reading 'x.onnx': " + io_text});
  for (const auto& c : cases) EXPECT_EQ(c.error.chained(), c.chained) << c.name;
}

// The texts of component errors as they reach the engine's callers.
TEST(EngineErrorValue, ComponentErrorTexts) {
  // The supported range is v1.0 through v1.4, and both schema cases below are measured against it.
  const metadata::SupportedSchemaVersions supported{{1, 0}, {1, 4}};
  // Builds an unsupported-schema error from the observed version, this range and an optional
  // source path. An empty path renders as an in-memory source.
  auto schema = [&](metadata::SchemaVersion observed, std::optional<std::string> path) {
    return EngineError(metadata::MetadataLoadError::unsupported_schema({observed, supported, {std::move(path)}}));
  };
  scheduler::GovernorError unmeasured{scheduler::GovernorError::UnmeasuredCapacity{"host"}};
  memory::BudgetError exhausted{memory::BudgetError::TierExhausted{"device", 10, 95, 100, 5, memory::MemoryKind::kv_cache()}};
  struct Case {
    const char* name;
    EngineError error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"runtime status", EngineError(ort::OrtError::runtime(2, "boom")), "ORT error: boom (code: 2)"});
  // A runtime-library error shows its text alone, without the "ORT error" prefix or a code.
  cases.push_back({"runtime library", EngineError(ort::OrtError::runtime_library("no library")), "no library"});
  // Same major version (1) but a newer minor (9), so the text names v1.4 as the limit and offers
  // re-emitting within the range.
  cases.push_back({"newer minor schema", schema({1, 9}, "/p/inference_metadata.yaml"),
                   "inference-metadata document from file '/p/inference_metadata.yaml' declares unsupported schema "
                   "version v1.9, and this build reads up to v1.4. The document is not malformed: upgrade the runtime, "
                   "or re-emit the package within v1.0 through v1.4 without newer fields"});
  // A different major version is treated as a different contract, so the advice is a runtime with
  // 2.x support rather than re-emitting.
  cases.push_back({"other major schema", schema({2, 0}, std::nullopt),
                   "inference-metadata document from an in-memory source declares unsupported schema version v2.0, "
                   "and this build reads major version 1 (v1.0 through v1.4). A major version is a different "
                   "contract, not a longer one. The document is not malformed: use a runtime that declares 2.x "
                   "support"});
  cases.push_back({"unmeasured capacity", resource_limit_error(unmeasured),
                   "cannot resolve the host budget: it was requested as a fraction of capacity but the host capacity "
                   "could not be measured on this platform; set an explicit byte limit so the runtime is sized "
                   "against a real number instead of a fabricated one"});
  // The TierExhausted fields appear as request 10, leased 95, limit 100 and remaining 5. The
  // rendering confirms 100 - 95 = 5 left, which is less than the 10 asked.
  cases.push_back({"tier exhausted", EngineError(exhausted),
                   "cannot reserve 10 bytes of device memory for KvCache: 95 of 100 bytes are already leased, leaving "
                   "5; free memory by closing sessions, lower the demand, or raise the device limit"});
  for (const auto& c : cases) EXPECT_EQ(c.error.plain(), c.text) << c.name;
}

TEST(EngineErrorValue, FormatAndMissingValues) {
  // A literal with no arguments stays a StaticMessage source, while the call with arguments below
  // yields Message.
  auto literal = format_engine_error("no braces here");
  EXPECT_EQ(literal.to_string(), "no braces here");
  EXPECT_TRUE(std::holds_alternative<EngineError::StaticMessage>(literal.source()));
  // Placeholders are filled in order, so 2 and "loop" give "step 2 of loop".
  auto formatted = format_workflow_error("step {} of {}", 2, "loop");
  EXPECT_EQ(formatted.to_string(), "step 2 of loop");
  EXPECT_TRUE(std::holds_alternative<EngineError::Message>(formatted.source()));
  EXPECT_EQ(format_speculative_error("{}", std::string("x")).plain(), "x");

  // value_or_error turns an empty optional into an error carrying the given text, which is also
  // its whole chain.
  auto missing = value_or_error<int>(std::nullopt, "no logits row");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chained(), "no logits row");
  // When a value is present it is returned and the message is ignored.
  EXPECT_EQ(value_or_error<int>(5, "unused").value(), 5);
  auto owned = value_or_owned_error<int>(std::nullopt, std::string("no value 'x'"));
  EXPECT_EQ(owned.error().plain(), "no value 'x'");
}

TEST(EngineErrorValue, TurnOutcomeShowsItsInnerErrorPlainly) {
  auto inner = kv_error_with_static_context(kv_out_of_memory(), "Failed to mirror present KV into pages");
  // prepare wraps the KV error. plain() shows only the inner error's outermost context, while
  // chained() adds the KV display after it.
  EngineError outcome(TurnOutcomeError::prepare(std::move(inner)));
  EXPECT_EQ(outcome.plain(), "Failed to mirror present KV into pages");
  EXPECT_EQ(outcome.chained(), "Failed to mirror present KV into pages: Out of memory: need 4 pages, have 1");
  // Embedding uses the chained form of the inner error.
  auto embedded = format_engine_error("post-commit output checkpoint failed: {}", outcome.chained());
  // Formatting chained() into a new message keeps the whole inner chain in one flat text.
  EXPECT_EQ(embedded.plain(),
            "post-commit output checkpoint failed: Failed to mirror present KV into pages: Out of memory: need 4 pages, "
            "have 1");
}

}  // namespace
}  // namespace vantro::engine
