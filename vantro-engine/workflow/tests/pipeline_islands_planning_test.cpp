// Execution-island planning: which runs fuse, island order, residency totals.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <memory>

#include "core_fakes.hpp"
#include "pipeline/islands/planning.hpp"
#include "vantro/base/diagnostics.hpp"
#include "contracts.hpp"

namespace vantro::engine::islands {
namespace {

using core::test::ok;
namespace md = metadata;

using vantro::engine::test_contracts::contract;

// Checks execution-island planning with a FakeBuilder that records each run offered to it,
// declines runs with a "bad" member and reports 100 initializer bytes per member. Small helpers
// build invoke, sequence, emit and loop nodes, and describe renders a tree so a case can compare
// the rewritten tree as a short string. Cases cover which runs fuse and their index order, and the
// placement rule that decides whether one invoke may join a run and on which device. They also
// cover consumer counts over every node kind, and residency totals, which must leave the tree
// untouched and assign the same indices as planning.
md::WorkflowComponent onnx_component() {
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{"c.onnx"};
  c.ports.inputs["x"] = contract("float32", {std::uint64_t{1}, std::uint64_t{4}});
  c.ports.outputs["y"] = contract("float32", {std::uint64_t{1}, std::uint64_t{4}});
  return c;
}

// Every helper component has ports x and y, so an invoke maps x to in and y to out, with no
// effects.
md::WorkflowNode invoke(std::string component, std::string in, std::string out) {
  return md::InvokeNode{std::move(component), {{"x", std::move(in)}}, {{"y", std::move(out)}}, {}};
}
md::WorkflowNode seq(std::vector<md::WorkflowNode> nodes) { return md::SequenceNode{std::move(nodes)}; }
md::WorkflowNode emit(std::string value) {
  md::EmitNode e;
  e.value = std::move(value);
  return e;
}
md::WorkflowNode loop(std::vector<md::WorkflowNode> body) {
  md::LoopNode l;
  // The setup is an empty sequence; continue_when "flag" and max_iterations "n" are reads made by
  // the loop itself, which consumer counts include.
  l.setup = md::Box<md::WorkflowNode>(seq({}));
  l.body = md::Box<md::WorkflowNode>(seq(std::move(body)));
  l.continue_when = "flag";
  l.max_iterations = "n";
  return l;
}

// "[a #0 emit loop([...])]": invokes by component, islands by id.
std::string describe(const md::WorkflowNode& node) {
  if (const auto* s = std::get_if<md::SequenceNode>(&node)) {
    std::vector<std::string> parts;
    for (const auto& child : s->nodes) parts.push_back(describe(child));
    return fmt::format("[{}]", fmt::join(parts, " "));
  }
  if (const auto* i = std::get_if<md::InvokeNode>(&node)) return i->component;
  if (const auto* i = std::get_if<md::ExecutionIslandNode>(&node)) return fmt::format("#{}", i->id);
  // Only the body is rendered; the setup is left out.
  if (const auto* l = std::get_if<md::LoopNode>(&node)) return fmt::format("loop({})", describe(*l->body));
  if (std::holds_alternative<md::EmitNode>(node)) return "emit";
  // Any other node kind prints as "?".
  return "?";
}

// A builder that records the runs it is asked for and declines runs that contain "bad".
struct FakeBuilder {
  // One entry per materialize call, as "index@placement:members".
  std::vector<std::string> runs;
  IslandBuilder builder() {
    IslandBuilder b;
    b.materialize = [this](std::uint64_t index, const std::string& placement, IslandBuilder::Run run,
                           const ConsumerCounts&) -> std::expected<IslandRuntime, EngineError> {
      std::vector<std::string> names;
      for (const auto& m : run) names.push_back(m.component);
      // The run is recorded before the refusal check, so declined runs also show up in runs.
      runs.push_back(fmt::format("{}@{}:{}", index, placement, fmt::join(names, ",")));
      for (const auto& n : names) {
        if (n.starts_with("bad")) return std::unexpected(EngineError::message("refused by the test"));
      }
      IslandRuntime r;
      r.index = index;
      r.placement = placement;
      r.component_names = names;
      return r;
    };
    b.initializer_bytes = [](std::uint64_t, const std::string&, IslandBuilder::Run run,
                             const ConsumerCounts&) -> std::expected<std::uint64_t, EngineError> {
      for (const auto& m : run) {
        if (m.component.starts_with("bad")) return std::unexpected(EngineError::message("refused by the test"));
        // max / 2 + 1 is 2^63, so two runs with a huge member sum to 2^64 and overflow, while one
        // such run alone fits.
        if (m.component.starts_with("huge")) return std::numeric_limits<std::uint64_t>::max() / 2 + 1;
      }
      // 100 bytes per member: a run of three members gives 300.
      return 100 * run.size();
    };
    return b;
  }
};

struct Fixture {
  md::WorkflowSpecWire spec;
  IslandComponentTable table;
  // Without a device id the component stays on the CPU; with one it is placed on cuda:<id>.
  void add(const std::string& name, std::optional<std::uint32_t> cuda = std::nullopt) {
    spec.components[name] = onnx_component();
    table[name].nvidia_device_id = cuda;
  }
};

struct PlanCase {
  const char* name;
  std::function<md::WorkflowNode()> tree;
  const char* planned;
  std::vector<std::string> runs;  // runs offered to materialisation
  // Expected number of "fusion declined" warnings.
  std::size_t warnings;
};

TEST(IslandPlanning, RunsBecomeIslands) {
  Fixture f;
  for (const char* n : {"a", "b", "c", "bad1", "bad2", "p", "q"}) f.add(n);
  f.add("g0", 0);
  f.add("g0b", 0);
  f.add("g1", 1);
  // Only runs of two or more consecutive members with one placement are offered. g0 after a,b,c
  // stays alone, and a single member in a loop body is left as it is. An emit, a loop boundary, a
  // device change or a component missing from the spec ends a run.
  const std::vector<PlanCase> cases = {
      {"three cpu then cuda", [] { return seq({invoke("a", "v", "a.y"), invoke("b", "a.y", "b.y"), invoke("c", "b.y", "c.y"), invoke("g0", "c.y", "g.y")}); },
       "[#0 g0]", {"0@cpu:a,b,c"}, 0},
      {"emit separates", [] { return seq({invoke("a", "v", "a.y"), emit("a.y"), invoke("b", "a.y", "b.y")}); },
       "[a emit b]", {}, 0},
      {"devices differ", [] { return seq({invoke("g0", "v", "a.y"), invoke("g1", "a.y", "b.y")}); }, "[g0 g1]", {}, 0},
      {"same cuda device", [] { return seq({invoke("g0", "v", "a.y"), invoke("g0b", "a.y", "b.y")}); }, "[#0]",
       {"0@cuda:0:g0,g0b"}, 0},
      {"single member in loop body", [] { return seq({loop({invoke("a", "v", "a.y")})}); }, "[loop([a])]", {}, 0},
      {"loop boundary splits", [] { return seq({invoke("a", "v", "a.y"), loop({invoke("b", "a.y", "b.y")}), invoke("c", "b.y", "c.y")}); },
       "[a loop([b]) c]", {}, 0},
      {"nested island first",
       [] { return seq({invoke("p", "v", "p.y"), invoke("q", "p.y", "q.y"), loop({invoke("a", "v", "a.y"), invoke("b", "a.y", "b.y")})}); },
       "[#1 loop([#0])]", {"0@cpu:a,b", "1@cpu:p,q"}, 0},
      {"declined run keeps its steps",
       [] { return seq({invoke("bad1", "v", "x.y"), invoke("bad2", "x.y", "z.y"), emit("z.y"), invoke("a", "v", "a.y"), invoke("b", "a.y", "b.y")}); },
       "[bad1 bad2 emit #0]", {"0@cpu:bad1,bad2", "0@cpu:a,b"}, 1},
      {"unknown component breaks a run", [] { return seq({invoke("a", "v", "a.y"), invoke("nobody", "a.y", "n.y"), invoke("b", "n.y", "b.y")}); },
       "[a nobody b]", {}, 0},
  };
  // Runs inside a loop body are indexed before the run that precedes the loop in the outer
  // sequence, so p,q becomes #1. A declined run keeps its invokes and does not use up its index,
  // so a,b is offered index 0 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    // The scoped subscriber routes diagnostics to capture for this case only.
    diag::ScopedSubscriber guard(capture);
    FakeBuilder fake;
    auto root = c.tree();
    auto islands = ok(plan_execution_islands(root, f.spec, f.table, {}, fake.builder()));
    EXPECT_EQ(describe(root), c.planned);
    EXPECT_EQ(fake.runs, c.runs);
    // Island indices equal their positions in the returned list.
    for (std::size_t k = 0; k < islands.size(); ++k) EXPECT_EQ(islands.items[k]->index, k);
    auto warnings = capture->matching("workflow execution-island fusion declined: ");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].target, kIslandsTarget);
      EXPECT_EQ(warnings[0].level, diag::Level::Warn);
      // The warning carries the builder's error text and a components field that lists the
      // declined members in run order.
      EXPECT_NE(warnings[0].message.find("refused by the test"), std::string::npos);
      const auto* components = warnings[0].field("components");
      ASSERT_NE(components, nullptr);
      EXPECT_NE(components->find("bad1"), std::string::npos);
      EXPECT_LT(components->find("bad1"), components->find("bad2"));
    }
  }
}

// ---- Placement rule ------------------------------------------------------------------------------

md::WorkflowComponent sampler_component() {
  // A token-sampler component the placement rule accepts: contract id vantro.token-sampler at
  // version 2 with eleven bindings, each to its own port. Every port has batch as its first
  // dimension, the logits are float32 of rank 2, batching is per_row and inactive rows are
  // preserved.
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{"s.onnx"};
  const md::TensorDimension batch = std::string("batch");
  auto& in = c.ports.inputs;
  in["l"] = contract("float32", {batch, std::uint64_t{32}});
  in["t"] = contract("float32", {batch});
  in["k"] = contract("int64", {batch});
  in["p"] = contract("float16", {batch});
  in["m"] = contract("bfloat16", {batch});
  in["a"] = contract("bool", {batch});
  in["d"] = contract("bool", {batch});
  in["s"] = contract("uint64", {batch});
  in["c"] = contract("int32", {batch});
  c.ports.outputs["tok"] = contract("int64", {batch});
  c.ports.outputs["nc"] = contract("int32", {batch});
  md::ComponentContract contract;
  contract.id = "vantro.token-sampler";
  contract.version = "2";
  contract.bindings = {{"logits", "l"}, {"temperature", "t"}, {"top_k", "k"},   {"top_p", "p"},
                       {"min_p", "m"},  {"active", "a"},      {"done", "d"},    {"seed", "s"},
                       {"counter", "c"}, {"token", "tok"},    {"next_counter", "nc"}};
  contract.parameters = {{"batching", std::string("per_row")}, {"inactive_rows", std::string("preserve")}};
  c.contract = contract;
  return c;
}

// A state-update component the placement rule accepts: current, update and next share dtype int64
// and shape [batch, len], with per_row batching and inactive rows preserved.
md::WorkflowComponent state_update_component() {
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{"u.onnx"};
  const md::TensorDimension batch = std::string("batch");
  c.ports.inputs["cur"] = contract("int64", {batch, std::string("len")});
  c.ports.inputs["upd"] = contract("int64", {batch, std::string("len")});
  c.ports.inputs["act"] = contract("bool", {batch});
  c.ports.inputs["dn"] = contract("bool", {batch});
  c.ports.outputs["nxt"] = contract("int64", {batch, std::string("len")});
  md::ComponentContract contract;
  contract.id = "vantro.state-update";
  contract.version = "2";
  contract.bindings = {{"current", "cur"}, {"update", "upd"}, {"active", "act"}, {"done", "dn"}, {"next", "nxt"}};
  contract.parameters = {{"batching", std::string("per_row")}, {"inactive_rows", std::string("preserve")}};
  c.contract = contract;
  return c;
}

// A session-reported float32 port; in ONNX Runtime, -1 marks a dimension without a fixed size.
ort::IoInfo io(std::string name, std::vector<std::int64_t> dims) {
  return ort::IoInfo{std::move(name), ort::TensorElementType::Float32, std::move(dims)};
}

struct PlacementCase {
  const char* name;
  // Edits the default component, its loaded entry, the invoke step or the spec before the
  // placement key is computed.
  std::function<void(md::WorkflowComponent&, IslandComponent&, md::WorkflowNode&, md::WorkflowSpecWire&)> change;
  // The expected key, or nullopt when the invoke cannot join an island.
  std::optional<std::string> placement;
};

TEST(IslandPlacement, FusibleComponents) {
  auto base = [](md::WorkflowComponent&, IslandComponent&, md::WorkflowNode&, md::WorkflowSpecWire&) {};
  auto sampler = [](md::WorkflowComponent& c, IslandComponent&, md::WorkflowNode&, md::WorkflowSpecWire&) {
    c = sampler_component();
  };
  // Clears the declared ports so only the loaded session's shapes decide: [1, 16] and a scalar are
  // accepted, while a leading 2 or any -1 dimension rejects the step.
  auto session_ports = [](std::vector<std::int64_t> in_dims) {
    return [in_dims](md::WorkflowComponent& c, IslandComponent& loaded, md::WorkflowNode&, md::WorkflowSpecWire&) {
      c.ports = {};
      loaded.inputs = {io("x", in_dims)};
      loaded.outputs = {io("y", {1, 16})};
    };
  };
  // Effects on the invoke or the component, a non-ONNX implementation, a batch capacity, and
  // request-aligned or token-packed ports keep a step out. Runtime-sequence-state ports and
  // unrelated contract ids do not.
  const std::vector<PlacementCase> cases = {
      {"plain onnx", base, "cpu"},
      {"cuda device", [](auto&, IslandComponent& l, auto&, auto&) { l.nvidia_device_id = 3; }, "cuda:3"},
      {"invoke effect", [](auto&, auto&, md::WorkflowNode& n, auto&) {
         std::get<md::InvokeNode>(n).effects["kv"] = md::EffectTransition{"a", "b"};
       }, std::nullopt},
      {"declared effect", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.effects = {"kv"}; }, std::nullopt},
      {"adapter", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.implementation = md::AdapterImplementation{}; }, std::nullopt},
      {"binding", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.implementation = md::BindingImplementation{}; }, std::nullopt},
      {"batch capacity", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.batch_capacity = md::ComponentBatchCapacity{}; }, std::nullopt},
      {"request aligned port", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.ports.outputs["y"].batch_layout = md::RequestAligned{0}; }, std::nullopt},
      {"token packed port", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.ports.inputs["x"].batch_layout = md::TokenPacked{}; }, std::nullopt},
      {"runtime sequence state port", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c.ports.inputs["x"].batch_layout = md::RuntimeSequenceState{}; }, "cpu"},
      {"other contract id", [](md::WorkflowComponent& c, auto&, auto&, auto&) {
         c.contract.emplace();
         c.contract->id = "vendor.thing";
         c.contract->version = "1";
       }, "cpu"},
      {"sampler version 2", sampler, "cpu"},
      {"sampler version 1", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) { sampler(c, l, n, s); c.contract->version = "1"; }, std::nullopt},
      {"sampler int logits", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) { sampler(c, l, n, s); c.ports.inputs["l"].dtype = "int32"; }, std::nullopt},
      {"sampler rank-1 logits", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) {
         // Each sampler variant breaks one condition of the version-2 form: an older version,
         // integer logits, rank-1 logits, a missing parameter, a twelfth binding, one port bound
         // to two roles, or a non-batch leading dimension.
         sampler(c, l, n, s);
         c.ports.inputs["l"].shape = {std::string("batch")};
       }, std::nullopt},
      {"sampler without inactive_rows", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) { sampler(c, l, n, s); c.contract->parameters.erase("inactive_rows"); }, std::nullopt},
      {"sampler with 12 bindings", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) { sampler(c, l, n, s); c.contract->bindings["extra"] = "l"; }, std::nullopt},
      {"sampler port bound twice", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) { sampler(c, l, n, s); c.contract->bindings["done"] = "a"; }, std::nullopt},
      {"sampler batch not first", [&](md::WorkflowComponent& c, auto& l, auto& n, auto& s) {
         sampler(c, l, n, s);
         // t's shape becomes [1], so its first dimension is no longer batch.
         c.ports.inputs["t"].shape = {std::uint64_t{1}};
       }, std::nullopt},
      {"state update", [](md::WorkflowComponent& c, auto&, auto&, auto&) { c = state_update_component(); }, "cpu"},
      {"state update shape differs", [](md::WorkflowComponent& c, auto&, auto&, auto&) {
         c = state_update_component();
         // nxt's second dimension becomes 8, so it no longer matches the [batch, len] of cur and
         // upd.
         c.ports.outputs["nxt"].shape[1] = std::uint64_t{8};
       }, std::nullopt},
      {"state update float", [](md::WorkflowComponent& c, auto&, auto&, auto&) {
         c = state_update_component();
         c.ports.inputs["upd"].dtype = "float32";
       }, std::nullopt},
      {"session ports [1, 16]", session_ports({1, 16}), "cpu"},
      {"session ports [-1, 16]", session_ports({-1, 16}), std::nullopt},
      {"session ports [2, 16]", session_ports({2, 16}), std::nullopt},
      {"session ports [1, -1]", session_ports({1, -1}), std::nullopt},
      {"session scalar", session_ports({}), "cpu"},
      {"indexed scatter writer", [](auto&, auto&, auto&, md::WorkflowSpecWire& s) {
         md::ServingServiceContract serving;
         md::StateGroupContract group;
         md::IndexedScatterUpdate scatter;
         // The scatter names comp as writing indices through its idx port, which keeps comp out of
         // any island; naming another component leaves comp at cpu.
         scatter.write_indices_ports = {{"comp", "idx"}};
         group.update = scatter;
         serving.state_service.groups["kv"] = group;
         s.serving = serving;
       }, std::nullopt},
      {"indexed scatter of another component", [](auto&, auto&, auto&, md::WorkflowSpecWire& s) {
         md::ServingServiceContract serving;
         md::StateGroupContract group;
         md::IndexedScatterUpdate scatter;
         scatter.write_indices_ports = {{"other", "idx"}};
         group.update = scatter;
         serving.state_service.groups["kv"] = group;
         s.serving = serving;
       }, "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    auto component = onnx_component();
    IslandComponent loaded;
    md::WorkflowNode step = invoke("comp", "v", "w");
    c.change(component, loaded, step, spec);
    spec.components["comp"] = component;
    IslandComponentTable table;
    // The placement key is computed only after all edits, with the spec and table holding the
    // edited copies.
    table.emplace("comp", std::move(loaded));
    EXPECT_EQ(island_placement_key(step, spec, table), c.placement);
  }
}

TEST(IslandPlacement, UnloadedComponentAndNonInvokeNodes) {
  md::WorkflowSpecWire spec;
  spec.components["comp"] = onnx_component();
  // A component absent from the table has no placement, even though the spec declares it.
  EXPECT_EQ(island_placement_key(invoke("comp", "v", "w"), spec, {}), std::nullopt);
  IslandComponentTable table;
  // operator[] inserts a default entry, so comp counts as loaded and only the node kind rules out
  // the emit.
  table["comp"];
  EXPECT_EQ(island_placement_key(emit("v"), spec, table), std::nullopt);
  auto refused = island_invoke_nodes(emit("v"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "execution island contains a non-invoke node");
  // A single invoke converts to one member, carrying its component name and both port maps.
  auto member = ok(island_invoke_nodes(invoke("comp", "v", "w")));
  EXPECT_EQ(member.component, "comp");
  EXPECT_EQ(member.inputs, (std::map<std::string, std::string>{{"x", "v"}}));
  EXPECT_EQ(member.outputs, (std::map<std::string, std::string>{{"y", "w"}}));
}

// ---- Consumer counts and residency --------------------------------------------------------------

TEST(IslandPlanning, ConsumerCountsCoverEveryRead) {
  md::BranchNode branch;
  branch.predicate = "pred";
  branch.cases.emplace("b", invoke("a", "in.b", "o"));
  branch.cases.emplace("a", seq({emit("in.a")}));
  branch.outputs["sel"] = md::WorkflowBranchOutput{{{"a", "sel.a"}, {"b", "sel.b"}}, "sel.d"};
  auto l = loop({invoke("b", "v", "o")});
  auto& ln = std::get<md::LoopNode>(l);
  // Both names of the carry, carry.cur and carry.out, are counted as reads; produced values such
  // as o are not.
  ln.carried.push_back(md::WorkflowLoopCarry{"cell", "carry.cur", {}, {}, "carry.out", {}, {}, {}});
  md::EmitNode e;
  e.value = "v";
  e.when = "w";
  e.valid_length = "len";
  md::TransferNode t;
  t.input = "v";
  // The execution-island node adds no reads to the counts.
  auto root = seq({md::WorkflowNode(branch), l, md::WorkflowNode(e), md::WorkflowNode(t), md::ExecutionIslandNode{0}});
  // Each reference counts once, and the extra NameSet adds one read per name. That brings v to 4:
  // the loop-body invoke, the emit, the transfer and the set.
  auto counts = island_consumer_counts(root, NameSet{"v", "extra"});
  const ConsumerCounts expected = {{"pred", 1},  {"sel.a", 1},     {"sel.b", 1},     {"sel.d", 1}, {"in.a", 1},
                                   {"in.b", 1},  {"flag", 1},      {"n", 1},         {"carry.cur", 1},
                                   {"carry.out", 1}, {"v", 4},     {"w", 1},         {"len", 1},   {"extra", 1}};
  EXPECT_EQ(counts, expected);
}

TEST(IslandResidency, SumsRunsInPlanningOrder) {
  Fixture f;
  for (const char* n : {"a", "b", "c", "bad1", "bad2", "huge1", "huge2", "huge3", "huge4"}) f.add(n);
  struct Case {
    const char* name;
    md::WorkflowNode tree;
    std::optional<std::uint64_t> bytes;  // none: overflow
  };
  std::vector<Case> cases;
  // a,b gives 2 * 100 = 200 and the loop body a,b,c gives 300, for a total of 500, so runs inside
  // loops are included.
  cases.push_back({"two runs", seq({invoke("a", "v", "a.y"), invoke("b", "a.y", "b.y"), emit("b.y"),
                                    loop({invoke("a", "v", "x"), invoke("b", "x", "y"), invoke("c", "y", "z")})}),
                   500});
  // Declined runs contribute nothing and, unlike in planning, emit no warning.
  cases.push_back({"all runs declined", seq({invoke("bad1", "v", "x"), invoke("bad2", "x", "y")}), 0});
  // Each huge run returns 2^63, so adding the second overflows 64 bits.
  cases.push_back({"overflow", seq({invoke("huge1", "v", "x"), invoke("huge2", "x", "y"), emit("y"),
                                    invoke("huge3", "v", "p"), invoke("huge4", "p", "q")}),
                   std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber guard(capture);
    FakeBuilder fake;
    // Comparing describe before and after shows that residency planning leaves the tree unchanged.
    const auto before = describe(c.tree);
    auto bytes = plan_island_initializer_residency(c.tree, f.spec, f.table, {}, fake.builder());
    EXPECT_EQ(describe(c.tree), before);
    // No diagnostics are emitted at all, even for declined runs.
    EXPECT_TRUE(capture->events().empty());
    if (c.bytes) {
      EXPECT_EQ(ok(std::move(bytes)), *c.bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().to_string(), "workflow execution-island initializer size overflow");
    }
  }
}

// Both walks hand the same index to a run that fuses in both.
TEST(IslandResidency, IndicesMatchPlanning) {
  Fixture f;
  for (const char* n : {"a", "b", "p", "q", "bad1", "bad2"}) f.add(n);
  // The declined bad run comes first but takes no index; the loop body a,b gets 0 before the outer
  // p,q gets 1.
  auto tree = seq({invoke("bad1", "v", "x"), invoke("bad2", "x", "y"), emit("y"), invoke("p", "v", "p.y"),
                   invoke("q", "p.y", "q.y"), loop({invoke("a", "v", "a.y"), invoke("b", "a.y", "b.y")})});
  std::vector<std::string> residency_runs;
  FakeBuilder fake;
  auto builder = fake.builder();
  // Overrides only initializer_bytes, to record the index each accepted run receives; materialize
  // stays the FakeBuilder one.
  builder.initializer_bytes = [&](std::uint64_t index, const std::string&, IslandBuilder::Run run,
                                  const ConsumerCounts&) -> std::expected<std::uint64_t, EngineError> {
    if (run.front().component.starts_with("bad")) return std::unexpected(EngineError::message("no"));
    residency_runs.push_back(fmt::format("{}:{}", index, run.front().component));
    return 1;
  };
  // Two accepted runs at 1 byte each.
  EXPECT_EQ(ok(plan_island_initializer_residency(tree, f.spec, f.table, {}, builder)), 2u);
  // The same tree can be reused because residency planning did not rewrite it.
  auto islands = ok(plan_execution_islands(tree, f.spec, f.table, {}, builder));
  ASSERT_EQ(islands.size(), 2u);
  EXPECT_EQ(residency_runs, (std::vector<std::string>{"0:a", "1:p"}));
  EXPECT_EQ(islands.items[0]->component_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(islands.items[1]->component_names, (std::vector<std::string>{"p", "q"}));
}

}  // namespace
}  // namespace vantro::engine::islands
