// Session-state seeding: how each session cell's committed value enters a turn's environment.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "pipeline/workflow/session_seeding.hpp"

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using core::test::ok;

TEST(SessionSeeding, ModesByFinalWriterAndReaders) {
  md::LoweredWorkflow lowered;
  // Registers a plan cell with its scope and readers. A continuation cell gets a final writer that
  // maps prompt to tokens.
  auto cell = [&](std::string name, bool session, std::vector<md::StateReadEdge> readers, bool continuation = false) {
    md::StatePlanCell c;
    c.name = name;
    c.session_scoped = session;
    c.readers = std::move(readers);
    if (continuation) c.final_writer = md::ContinuationFinalWriter{"prompt", "tokens"};
    lowered.cells[name] = std::move(c);
  };
  cell("conversation", true, {md::LoopCarryRead{"conversation"}}, true);
  cell("memo", true, {md::ComponentPortRead{"step", "memo", "memo.in"}, md::LoopCarryRead{"memo"}});
  // Reader c binds to "a.k", the same env name as reader a, so only two distinct bindings exist.
  cell("cache", true, {md::ComponentPortRead{"a", "k", "a.k"}, md::ComponentPortRead{"b", "k", "b.k"},
                       md::ComponentPortRead{"c", "k", "a.k"}});
  // orphan has no readers and scratch is not session scoped; neither appears in the plan.
  cell("orphan", true, {});
  cell("scratch", false, {md::LoopCarryRead{"scratch"}});
  // conversation, written last by a continuation, is NotBound. memo, read by a loop carry, is
  // seeded under its session name. cache, read only through ports, binds to each reader's env
  // name.
  const auto plan = session_seeding_plan(lowered);
  EXPECT_EQ(plan, (std::map<std::string, SessionSeeding>{{"cache", SessionSeeding::ReaderBindings},
                                                         {"conversation", SessionSeeding::NotBound},
                                                         {"memo", SessionSeeding::SessionName}}));

  const struct {
    const char* cell;
    std::vector<std::string> names;  // the env afterwards
  } cases[] = {
      {"conversation", {}},
      {"memo", {"__session_state.memo"}},
      {"cache", {"a.k", "b.k"}},  // each binding once, each its own copy
  };
  // Binds the value [4, 2] for each cell, then checks which of a fixed list of env names exist and
  // that each holds it.
  for (const auto& c : cases) {
    ValueEnv env;
    ASSERT_TRUE(bind_seeded_state(plan.at(c.cell), c.cell, lowered.cells.at(c.cell),
                                  ok(ort::OrtTensor::from_vec_i64({4, 2}, {1, 2})), env));
    std::vector<std::string> names;
    for (const auto& name : {"__session_state.memo", "__session_state.conversation", "__session_state.cache", "a.k", "b.k"}) {
      if (const auto* v = env.get(name)) {
        names.push_back(name);
        EXPECT_EQ(ok(v->to_vec_i64()), (std::vector<std::int64_t>{4, 2}));
      }
    }
    EXPECT_EQ(names, c.names) << c.cell;
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
