// An engine's workflow road over the DFlash toy of tests/fixtures/dflash_models.py: the DFlash
// driver it installs receives the request's generation control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "dflash_toy.hpp"
#include "engine/engine_state.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "engine/load/workflow_engine.hpp"
#include "pipeline/speculative/dflash_generation.hpp"

namespace vantro::engine::speculative {
namespace {

using namespace speculative::dflash_test;

const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// An engine's workflow road runs a DFlash package through the driver it installs, and the
// request's generation control reaches that driver: a stop after the verifier cancels the turn.
TEST(DFlashGeneration, TheEngineRoadHandsTheRequestControlToItsDriver) {
  const PlainTarget plain;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped after the verifier" : "no control");
    Fixture f("exact");
    EngineState engine;
    engine.pipeline = std::move(f.pipeline);
    engine.metadata.speculative = f.contract;
    engine.files.model_dir = VANTRO_FIXTURES_DIR;
    engine.scheduler = std::make_unique<scheduler::Scheduler>(scheduler::SchedulerConfig{});
    auto road = std::make_shared<pipeline_generation::WorkflowRoad>();
    road->admission = f.admission;
    road->dflash_plan = has_dflash_execution_plan(&f.contract);
    load::install_workflow_drivers(*road, EngineDecodeBackend::Ort);
    engine.workflow_road = road;

    auto context = workflow::new_pass_context(WorkflowRequest{PromptTokenIds{kPrompts[0]}, greedy_options(8), std::nullopt});
    context.supplied.emplace("past", i64({0}));
    context.session = "s";
    std::shared_ptr<workflow::GenerationControl> control;
    if (stop) {
      control = std::make_shared<workflow::GenerationControl>();
      control->boundary = [](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
        return static_cast<std::uint64_t>(b);
      };
      control->stop = [](std::uint64_t b) {
        return b == static_cast<std::uint64_t>(workflow::GenerationCheckpoint::AfterVerifier);
      };
      context.generation_control = control;
    }
    const auto r = pipeline_generation::generate_with_pipeline_callbacks(engine, std::move(context), nullptr, nullptr);
    if (!stop) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->token_ids, plain.greedy(kPrompts[0], 8));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("DFlash generation cancelled after verifier execution"))
        << r.error().to_string();
    EXPECT_EQ(control->load(), workflow::GenerationControl::Cancelled);
    EXPECT_TRUE((*engine.pipeline->state.stores.read().value()).state.empty());
  }
}

}  // namespace
}  // namespace vantro::engine::speculative
