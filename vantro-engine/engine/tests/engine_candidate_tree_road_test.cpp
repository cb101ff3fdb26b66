// An engine's workflow road over the candidate-tree toy package: the candidate-tree driver it
// installs receives the request's control, and a reserved pipeline session counts what a failed
// attempt committed.
#include <gtest/gtest.h>

#include <memory>

#include "candidate_tree_toy.hpp"
#include "core_fakes.hpp"
#include "engine/engine_state.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "engine/load/workflow_engine.hpp"
#include "pipeline/speculative/tree_generation.hpp"

namespace vantro::engine::speculative {
namespace {

using namespace speculative::test;

// The toy package moved into `engine` with a workflow road running the installed candidate-tree driver.
std::shared_ptr<pipeline_generation::WorkflowRoad> install_toy_road(EngineState& engine, Toy& toy) {
  engine.pipeline = std::move(toy.pipeline);
  engine.metadata.speculative = toy.contract;
  engine.scheduler = std::make_unique<scheduler::Scheduler>(scheduler::SchedulerConfig{});
  auto road = std::make_shared<pipeline_generation::WorkflowRoad>();
  road->admission = toy.admission;
  load::install_workflow_drivers(*road, EngineDecodeBackend::Ort);
  return road;
}

// A request control that cancels at `boundary`.
std::shared_ptr<workflow::GenerationControl> cancel_at(GenerationBoundary boundary) {
  auto control = std::make_shared<workflow::GenerationControl>();
  control->boundary = [](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
    return static_cast<std::uint64_t>(b);
  };
  const auto wanted = static_cast<std::uint64_t>(boundary);
  control->stop = [wanted](std::uint64_t token) { return token == wanted; };
  return control;
}

// An engine's workflow road hands the request's control to the candidate-tree driver it installs;
// the driver works on a copy sharing the caller's state, so the caller sees the cancellation.
TEST(CandidateTreeGeneration, TheEngineRoadHandsTheRequestControlToItsDriver) {
  Toy toy;
  EngineState engine;
  auto road = install_toy_road(engine, toy);
  engine.workflow_road = road;

  auto control = cancel_at(GenerationBoundary::AfterVerifier);
  auto context = workflow::new_pass_context(
      workflow::WorkflowRequest{workflow::PromptTokenIds{{1, 2, 3}}, greedy(6), std::nullopt});
  context.generation_control = control;
  const auto result = pipeline_generation::generate_with_pipeline_callbacks(engine, std::move(context), nullptr, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "candidate-tree generation cancelled after verifier execution; the admitted turn aborted to its explicit "
            "committed baseline");
  EXPECT_EQ(control->load(), workflow::GenerationControl::Cancelled);
  EXPECT_TRUE((*engine.pipeline->state.committed_publications.read().value()).empty());
}

// In a reserved pipeline session a delivery failure after the commit still counts the committed
// tokens; a turn that aborted before its commit counts nothing.
TEST(CandidateTreeGeneration, AReservedSessionCountsTheTokensAFailedAttemptCommitted) {
  Toy toy;
  EngineState engine;
  auto road = install_toy_road(engine, toy);
  road->pipeline_sessions[7] = 5;
  engine.workflow_road = road;
  auto request = [] {
    return workflow::new_pass_context(
        workflow::WorkflowRequest{workflow::PromptTokenIds{{1, 2, 3}}, greedy(5), std::nullopt});
  };

  auto aborted = request();
  aborted.generation_control = cancel_at(GenerationBoundary::AfterVerifier);
  ASSERT_FALSE(pipeline_generation::generate_in_pipeline_session(engine, 7, std::move(aborted), nullptr, nullptr));
  EXPECT_EQ(road->pipeline_sessions.at(7), 5u);

  int calls = 0;
  const TokenCallback failing = [&](const StreamEvent&) -> std::expected<void, EngineError> {
    if (++calls == 2) return std::unexpected(EngineError::static_message("client went away"));
    return {};
  };
  const auto failed = pipeline_generation::generate_in_pipeline_session(engine, 7, request(), nullptr, &failing);
  ASSERT_FALSE(failed);
  const auto* delivery = failed.error().cause<CandidateTreeOutputDeliveryError>();
  ASSERT_NE(delivery, nullptr) << failed.error().to_string();
  EXPECT_EQ(delivery->committed_tokens, 5u);
  EXPECT_EQ(road->pipeline_sessions.at(7), 10u);
}

}  // namespace
}  // namespace vantro::engine::speculative
