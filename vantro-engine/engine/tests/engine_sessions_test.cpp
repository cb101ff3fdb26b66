// Sessions of a loaded engine below the public surface: persistent decoder sessions addressed by
// a numeric session name, ended through their lookup; a decoder turn addressed to a reserved
// pipeline session of a workflow package; and the tool-call policy on the single-decoder road.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core_fakes.hpp"
#include "engine/engine_state.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "tool_policy_cases.hpp"
#include "word_tokenizer.hpp"
#include "pipeline/workflow/driver.hpp"
#include "requests.hpp"

namespace vantro::engine {
namespace {

using core::test::ok;
namespace fs = std::filesystem;
namespace pg = pipeline_generation;

fs::path fixture(const char* name) { return fs::path(VANTRO_FIXTURES_DIR) / name; }

std::unique_ptr<EngineState> load_state(const fs::path& dir) {
  auto state = std::make_unique<EngineState>();
  ok(load_engine_state(*state, dir, EngineConfig{}));
  return state;
}

workflow::PassContext ids_context(std::vector<TokenId> prompt, std::uint64_t max_new_tokens,
                                  std::optional<std::string> session = std::nullopt) {
  GenerateOptions options;
  options.max_new_tokens = max_new_tokens;
  auto context = workflow::new_pass_context(
      workflow::WorkflowRequest{workflow::PromptTokenIds{std::move(prompt)}, std::move(options), std::nullopt});
  context.session = std::move(session);
  return context;
}

using test_requests::token_request;

std::vector<TokenId> concat(std::vector<TokenId> a, const std::vector<TokenId>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RecordingObserver final : pg::PipelineObserver {
  std::vector<std::uint64_t> sequences;
  void on_admitted(const scheduler::Admission& admission) override { sequences.push_back(admission.seq_id); }
};

// A numeric session name that names a persistent decoder session continues it; any other name gets
// a fresh request session that leaves it alone. An ended session is gone.
TEST(PersistentDecoderSession, SessionNamesReachTheSession) {
  auto state = load_state(fixture("tiny-kv"));
  const auto id = ok(pg::open_persistent_decoder_session(*state));
  const std::vector<TokenId> prompt{2, 5, 7};
  RecordingObserver observer;
  const auto first = ok(pg::generate_with_pipeline_callbacks(*state, ids_context(prompt, 3, fmt::format("+{}", id)),
                                                             &observer, nullptr));
  auto history = concat(prompt, first.token_ids);
  EXPECT_EQ(state->decoder_sessions.at(id).state->tokens, history);
  EXPECT_EQ(observer.sequences, std::vector<std::uint64_t>{id});

  // Names that are not the session's number: each request runs on a session of its own.
  for (const std::string& name : {fmt::format("{}x", id), fmt::format("-{}", id), std::string(), std::string("+")}) {
    SCOPED_TRACE(name);
    ok(pg::generate_with_pipeline_callbacks(*state, ids_context({4}, 2, name), &observer, nullptr));
    EXPECT_NE(observer.sequences.back(), id);
    EXPECT_EQ(state->decoder_sessions.size(), 1u);
    EXPECT_EQ(state->decoder_sessions.at(id).state->tokens, history);
  }

  // A leading zero still names the session: the turn continues after the first one's tokens.
  const std::vector<TokenId> next{3, 9};
  const auto second =
      ok(pg::generate_with_pipeline_callbacks(*state, ids_context(next, 4, fmt::format("0{}", id)), nullptr, nullptr));
  auto fresh = load_state(fixture("tiny-kv"));
  const auto whole =
      ok(pg::generate_with_pipeline_callbacks(*fresh, ids_context(concat(history, next), 4), nullptr, nullptr));
  EXPECT_EQ(second.token_ids, whole.token_ids);
  EXPECT_GE(second.prefix_cache_hit_len, prompt.size());

  ok(pg::end_persistent_decoder_session(*state, id));
  EXPECT_TRUE(state->decoder_sessions.empty());
  const auto not_found = fmt::format("session {} not found", id);
  auto again = pg::end_persistent_decoder_session(*state, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), not_found);
  auto turn = pg::run_decoder_turn(*state, id, token_request(next, 2), nullptr, workflow::ToolCallPolicy::none(),
                                   nullptr, nullptr);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().to_string(), not_found);
}

// A turn that starts with the session already at its context limit runs no pass: it ends `length`
// with nothing generated, except that a plain JSON constraint cannot end without a whole value.
TEST(PersistentDecoderSession, ATurnAtTheContextLimit) {
  auto state = load_state(fixture("constrained"));
  const auto id = ok(pg::open_persistent_decoder_session(*state));
  ok(pg::run_decoder_turn(*state, id, token_request({'\n'}, 3), nullptr, workflow::ToolCallPolicy::none(), nullptr,
                          nullptr));
  const auto held = state->decoder_sessions.at(id).state->tokens.size();
  ASSERT_GT(held, 1u);
  auto at_limit = [&](std::optional<decode::GenerateConstraint> constraint) {
    auto request = token_request({'{'}, 4);
    request.options.max_context = held;
    request.options.constraint = std::move(constraint);
    return pg::run_decoder_turn(*state, id, std::move(request), nullptr, workflow::ToolCallPolicy::none(), nullptr,
                                nullptr);
  };
  const auto plain = ok(at_limit(std::nullopt));
  EXPECT_EQ(plain.finish_reason.kind, FinishReason::Kind::Length);
  EXPECT_TRUE(plain.token_ids.empty());
  EXPECT_EQ(plain.text, "");
  const auto json = at_limit(decode::GenerateConstraint{decode::GenerateConstraint::Kind::Json, ""});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().to_string(),
            "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context");
  // A grammar of another kind keeps the plain ending.
  const auto regex = ok(at_limit(decode::GenerateConstraint{decode::GenerateConstraint::Kind::Regex, "[a-c]+"}));
  EXPECT_EQ(regex.finish_reason.kind, FinishReason::Kind::Length);
  EXPECT_TRUE(regex.token_ids.empty());
}

// On a workflow package a decoder turn runs in a reserved pipeline session: its number is the
// request id, and the session's token count grows by what the turn generated.
TEST(PipelineSession, DecoderTurnsRunInReservedPipelineSessions) {
  auto state = load_state(fixture("workflow-package"));
  auto& road = *state->workflow_road;
  road.pipeline_sessions[42] = 5;
  RecordingObserver observer;
  struct Case {
    std::string name;
    bool reserved;  // names session 42
  };
  const Case cases[] = {{"42", true},  {"+42", true},  {"042", true}, {"4a2", false},
                        {"-42", false}, {"", false},    {"+", false},  {"43", false}};
  std::uint64_t fresh_ids = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ok(pg::generate_with_pipeline_callbacks(*state, ids_context({11}, 2, c.name), &observer, nullptr));
    if (!c.reserved) ++fresh_ids;
    EXPECT_EQ(observer.sequences.back(), c.reserved ? 42u : state->request_counter);
    EXPECT_EQ(state->request_counter, fresh_ids);
  }
  EXPECT_EQ(road.pipeline_sessions.at(42), 5u);

  const auto result = ok(pg::run_decoder_turn(*state, 42, token_request({11}, 3), nullptr,
                                              workflow::ToolCallPolicy::none(), &observer, nullptr));
  EXPECT_EQ(observer.sequences.back(), 42u);
  EXPECT_EQ(road.pipeline_sessions.at(42), 5u + result.token_ids.size());
  EXPECT_EQ(state->request_counter, fresh_ids);

  auto unknown = pg::run_decoder_turn(*state, 43, token_request({11}, 3), nullptr, workflow::ToolCallPolicy::none(),
                                      &observer, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "session 43 not found");

  struct NeverSampler final : pg::CallerSampler {
    std::expected<TokenId, EngineError> sample(std::span<const float>) override { return 0; }
  } sampler;
  auto sampled = pg::run_decoder_turn(*state, 42, token_request({11}, 3), &sampler, workflow::ToolCallPolicy::none(),
                                      &observer, nullptr);
  ASSERT_FALSE(sampled);
  EXPECT_EQ(sampled.error().to_string(),
            "a package whose components the interpreter invokes declares its sampler; a caller-supplied one would "
            "replace a step the package states in its own graph");
  EXPECT_EQ(road.pipeline_sessions.at(42), 5u + result.token_ids.size());
}

// A reserved attempt that fails after its turn committed still adds the committed tokens to the
// session's count; one that fails before adds nothing.
TEST(PipelineSession, AFailureAfterTheCommitCountsTheCommittedTokens) {
  auto state = load_state(fixture("workflow-package"));
  auto& road = *state->workflow_road;
  road.pipeline_sessions[42] = 5;
  const auto plain = ok(pg::generate_with_pipeline_callbacks(*state, ids_context({11}, 3), nullptr, nullptr));
  ASSERT_EQ(plain.token_ids.size(), 3u);
  int calls = 0;
  const TokenCallback failing = [&](const StreamEvent&) -> std::expected<void, EngineError> {
    if (++calls == 2) return std::unexpected(EngineError::static_message("client went away"));
    return {};
  };
  const auto failed = pg::generate_in_pipeline_session(*state, 42, ids_context({11}, 3), nullptr, &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "client went away");
  EXPECT_EQ(failed.error().consumed_tokens(), 3u);
  EXPECT_EQ(road.pipeline_sessions.at(42), 8u);

  auto constrained = ids_context({11}, 3);
  constrained.request.options.constraint = decode::GenerateConstraint{decode::GenerateConstraint::Kind::Json, ""};
  const auto refused = pg::generate_in_pipeline_session(*state, 42, std::move(constrained), nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().consumed_tokens());
  EXPECT_EQ(road.pipeline_sessions.at(42), 8u);
}

// The tiny decoders' words, with three ids spelled as whole tool-call envelopes: greedy decoding
// from prompt [12] on the count-up decoder gives 13 14 15, read as the calls get, get, put.
std::shared_ptr<const lexmint::Tokenizer> envelope_tokenizer() {
  return test_files::word_tokenizer(16, {{13, R"(<tool_call>{\"name\":\"get\",\"arguments\":{\"k\":1}}</tool_call>)"},
                                         {14, R"(<tool_call>{\"name\":\"get\",\"arguments\":{\"k\":2}}</tool_call>)"},
                                         {15, R"(<tool_call>{\"name\":\"put\",\"arguments\":{}}</tool_call>)"}});
}

TEST(SingleDecoderToolPolicy, TheDecoderTurnStagesToolCalls) {
  for (const auto& c : test_files::tool_policy_cases()) {
    SCOPED_TRACE(c.name);
    auto state = load_state(fixture("tiny-nokv"));
    if (!state->metadata.package) state->metadata.package.emplace();
    state->metadata.package->tool_protocol = c.protocol;
    if (c.envelopes) state->tokenizer = envelope_tokenizer();
    auto context = ids_context({12}, 3);
    context.tool_policy = c.policy;
    // Prompt lookup would propose from the prompt; an observing policy keeps the plain road.
    context.request.options.speculative = decode::PromptLookupConfig{1, 3};
    auto result = pg::generate_with_pipeline_callbacks(*state, std::move(context), nullptr, nullptr);
    test_files::expect_tool_policy_outcome(c, result, {13, 14, 15});
    if (!c.error.empty()) {
      EXPECT_TRUE(state->decoder_sessions.empty());
    }
    if (result && result->tool_calls.size() > 1) {
      EXPECT_EQ(result->tool_calls[1].arguments, R"({"k":2})");
    }
  }
}

}  // namespace
}  // namespace vantro::engine
