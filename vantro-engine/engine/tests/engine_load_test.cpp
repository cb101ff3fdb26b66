// Engine construction and decoder turns: the decode backend setting, decoder port roles, the
// flavour of a directory, and turns over the tiny fixture decoders (a failing step aborts the turn
// and the next one works; prompts are remembered within bounds; prompt lookup).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "core_fakes.hpp"
#include "freed_heap.hpp"
#include "engine/engine_state.hpp"
#include "engine/generate/decoder_turn.hpp"
#include "engine/generate/head_access.hpp"
#include "engine/generate/speculative_driver.hpp"
#include "engine/head_setup.hpp"
#include "engine/load/decoder_ports.hpp"
#include "engine/load/kv_setup.hpp"
#include "engine/load/load_steps.hpp"
#include "engine/load/runner.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "onnx.proto3.pb.h"
#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/utf8.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/load.hpp"
#include "requests.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine {
namespace {

using core::test::ok;
namespace fs = std::filesystem;

// Each fixture is a subdirectory of the directory the build passes as VANTRO_FIXTURES_DIR. Tests
// that edit files copy the fixture into a temporary directory first, so the shared tree stays
// unchanged.
fs::path fixture(const char* name) { return fs::path(VANTRO_FIXTURES_DIR) / name; }

// Resolves the backend from the configured value and the VANTRO_BACKEND text, which is passed in
// as an argument, so no process environment is read. A configured Ort or Native wins even over an
// unparsable variable ("bogus"). Auto defers to the variable, which is trimmed and matched without
// regard to case: " NATIVE\t" gives Native. An empty or unknown value, or a non-UTF-8 byte, is
// refused.
TEST(EngineLoad, DecodeBackendSetting) {
  using B = EngineDecodeBackend;
  // Each row holds the configured backend, the variable's text (none when unset), and either the
  // expected backend or the exact refusal text.
  struct Case {
    B configured;
    std::optional<std::string> env;
    std::optional<B> want;
    const char* error;
  };
  const Case cases[] = {
      {B::Ort, "bogus", B::Ort, nullptr},
      {B::Native, std::nullopt, B::Native, nullptr},
      {B::Auto, std::nullopt, B::Auto, nullptr},
      {B::Auto, " NATIVE\t", B::Native, nullptr},
      {B::Auto, "Ort", B::Ort, nullptr},
      {B::Auto, "", std::nullopt, "invalid VANTRO_BACKEND=; expected one of: auto, ort, native"},
      {B::Auto, " Fast", std::nullopt, "invalid VANTRO_BACKEND= Fast; expected one of: auto, ort, native"},
      {B::Auto, "\xff", std::nullopt, "failed to read VANTRO_BACKEND: environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    auto r = load::resolve_decode_backend_from(c.configured, c.env);
    // A row with want must succeed with that backend and a row without one must fail with its
    // text, so a new row must set exactly one of the two.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// This build has no native decoder: the single-model load refuses it and says how to run on ONNX Runtime.
TEST(EngineLoad, TheNativeBackendIsRefusedWithTheWayToOnnxRuntime) {
  // Native is set in the config itself, not through the variable, so the refusal comes from the
  // load's own check on an otherwise loadable fixture.
  EngineConfig config;
  config.decode_backend = EngineDecodeBackend::Native;
  auto refused = Engine::load(fixture("tiny-kv"), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "native decoder backend was requested, but this binary was not built with native decoder support. Rebuild "
            "the command-line tool with native decoder support enabled (the native CPU decode path, or the native CUDA "
            "execution provider). To run this model on ONNX Runtime instead, pass --backend ort, set decode_backend = "
            "EngineDecodeBackend::Ort, or set VANTRO_BACKEND=ort.");
}

// token_input and logits_output are left undeclared, so they are resolved from shapes. With
// attention_mask declared, input_ids is the only other rank-2 Int64 input. With hidden declared,
// logits is the only other [1, -1, N] float output. KV inputs and outputs pair by their position
// in the two lists.
TEST(EngineLoad, DecoderPortRoles) {
  using T = ort::TensorElementType;
  const std::vector<ort::IoInfo> inputs{{"input_ids", T::Int64, {-1, -1}},
                                        {"attention_mask", T::Int64, {-1, -1}},
                                        {"past", T::Float32, {-1, 2, -1, 8}}};
  const std::vector<ort::IoInfo> outputs{{"hidden", T::Float32, {1, -1, 4096}},
                                         {"logits", T::Float32, {1, -1, 32000}},
                                         {"present", T::Float32, {-1, 2, -1, 8}}};
  // The catalogue holds the graph's inputs and then its outputs, the same lists a loaded session
  // reports.
  const load::PortCatalogue graph{inputs, outputs};
  metadata::DecoderAbi declared;
  declared.attention_mask_input = "attention_mask";
  declared.hidden_output = "hidden";
  declared.kv_inputs = std::vector<std::string>{"past"};
  declared.kv_outputs = std::vector<std::string>{"present"};
  auto r = load::resolve_decoder_io_ports(graph, declared);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token_input, "input_ids");
  EXPECT_EQ(r->logits_output, "logits");
  EXPECT_EQ(r->kv_pairs, (std::vector<std::pair<std::string, std::string>>{{"past", "present"}}));

  struct Case {
    const char* name;
    std::function<void(metadata::DecoderAbi&)> edit;
    const char* error;
  };
  const Case refusals[] = {
      {"without the hidden output the logits are ambiguous", [](auto& a) { a.hidden_output.reset(); },
       "cannot resolve logits_output from tensor shape because 2 ports match: [(\"hidden\", Float32, [1, -1, 4096]), "
       "(\"logits\", Float32, [1, -1, 32000])]; declare the port's role in "
       "pipeline.workflow.components.<component>.ports.roles"},
      {"KV lists of different lengths", [](auto& a) { a.kv_inputs->push_back("x"); },
       "io.kv_inputs (2) and io.kv_outputs (1) must have equal length for positional pairing"},
      {"one KV list alone", [](auto& a) { a.kv_outputs.reset(); },
       "io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"},
      {"a declared port the graph lacks", [](auto& a) { a.position_ids_input = "positions"; },
       "io.position_ids_input declares input 'positions' but the graph does not expose it; graph inputs: "
       "[\"input_ids\", \"attention_mask\", \"past\"]"},
      {"a state pair over a KV port", [](auto& a) { a.state_pairs = std::vector<metadata::LoopStatePair>{{"past", "present", {}, {}}}; },
       "state pair 'past'=>'present' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate"},
      {"an unsupported state initializer", [](auto& a) { a.state_pairs = std::vector<metadata::LoopStatePair>{{"s", "t", "ones", {}}}; },
       "state pair 's'=>'t' declares unsupported init 'ones'; supported initializers: zeros"},
  };
  for (const auto& c : refusals) {
    // Each row edits a fresh copy, so one row's change cannot leak into the next and every refusal
    // comes from a single fault.
    auto abi = declared;
    c.edit(abi);
    auto refused = load::resolve_decoder_io_ports(graph, abi);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  // Without a declaration the two rank-2 inputs are ambiguous.
  auto undeclared = load::resolve_decoder_io_ports(graph, std::nullopt);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error(),
            "cannot resolve token_input from tensor shape because 2 ports match: [(\"input_ids\", Int64, [-1, -1]), "
            "(\"attention_mask\", Int64, [-1, -1])]; declare the port's role in "
            "pipeline.workflow.components.<component>.ports.roles");
}

// The position record against the decoder graph, each refusal with its text; the first failing
// check wins.
TEST(EngineLoad, PositionInputResolution) {
  using T = ort::TensorElementType;
  // Builds a two-input graph: input_ids, plus a position_ids input whose element type and dims
  // vary by row.
  const auto graph_with = [](T type, std::vector<std::int64_t> dims) {
    return std::vector<ort::IoInfo>{{"input_ids", T::Int64, {-1, -1}}, {"position_ids", type, std::move(dims)}};
  };
  // A record naming position_ids with the given rank and every other field left empty, so only the
  // rank is checked unless a row edits more.
  const auto record = [](std::uint64_t rank) { return load::PositionsDeclaration{"position_ids", rank, {}, {}, {}, {}}; };
  struct Case {
    const char* name;
    std::vector<ort::IoInfo> inputs;
    std::optional<std::string> io_position;
    std::optional<load::PositionsDeclaration> positions;
    std::string result;  // the resolved input ("" for none) or the refusal
  };
  // Starts from a bare record of the given rank and applies one edit, so each row changes a single
  // field.
  const auto edited = [&](std::uint64_t rank, auto edit) {
    auto p = record(rank);
    edit(p);
    return std::optional<load::PositionsDeclaration>(p);
  };
  // Rank 1 needs a two-axis shape. Rank 3 needs a leading axis of 3 or -1 and a batch axis of 1.
  // Without a record, the io input is returned unchecked, even an Int32 of rank 1. Where several
  // checks could fail, the row shows which one runs first: an Int32 input with a valid rank-1
  // shape fails on its type.
  const Case cases[] = {
      {"no record, no io input", graph_with(T::Int64, {3, 1, -1}), std::nullopt, std::nullopt, ""},
      {"no record: the io input unchecked", graph_with(T::Int32, {-1}), "position_ids", std::nullopt, "position_ids"},
      {"rank 1 over [-1, -1]", graph_with(T::Int64, {-1, -1}), "position_ids", record(1), "position_ids"},
      {"rank 3 over [3, 1, -1]", graph_with(T::Int64, {3, 1, -1}), std::nullopt, record(3), "position_ids"},
      {"rank 3 over [-1, 1, -1]", graph_with(T::Int64, {-1, 1, -1}), std::nullopt, record(3), "position_ids"},
      {"rank 0", graph_with(T::Int64, {-1, -1}), std::nullopt, record(0), "pipeline.positions.rank must be at least 1"},
      {"io names another port", graph_with(T::Int64, {-1, -1}), "pos", record(1),
       "pipeline.positions.input 'position_ids' does not match decoder io.position_ids_input 'pos'; declare the same "
       "graph port in both metadata sections"},
      {"three labels for rank 2", graph_with(T::Int64, {2, 1, -1}), std::nullopt,
       edited(2, [](auto& p) { p.axis_labels = std::vector<std::string>{"t", "h", "w"}; }),
       "pipeline.positions declares rank 2 but 3 axis labels [\"t\", \"h\", \"w\"]; provide exactly one label per "
       "position axis"},
      {"a zero section", graph_with(T::Int64, {3, 1, -1}), std::nullopt,
       edited(3, [](auto& p) { p.sections = std::vector<std::uint64_t>{2, 0, 2}; }),
       "pipeline.positions.sections must contain only positive section sizes"},
      {"positive sections", graph_with(T::Int64, {3, 1, -1}), std::nullopt,
       edited(3, [](auto& p) { p.sections = std::vector<std::uint64_t>{16, 24, 24}; }), "position_ids"},
      {"dtype with a capital", graph_with(T::Int64, {-1, -1}), std::nullopt,
       edited(1, [](auto& p) { p.dtype = "Int64"; }),
       "pipeline.positions declares dtype 'Int64', but the engine currently supports generated position tensors only as "
       "int64"},
      {"an unknown continuation", graph_with(T::Int64, {-1, -1}), std::nullopt,
       edited(1, [](auto& p) { p.continuation = "repeat"; }),
       "pipeline.positions declares unsupported continuation 'repeat'; supported continuations: linear_increment, "
       "carry_max, from_grid"},
      {"an input the graph lacks", graph_with(T::Int64, {-1, -1}), std::nullopt,
       edited(1, [](auto& p) { p.input = "logits"; }),
       "pipeline.positions declares input 'logits' but the decoder graph does not expose it; graph inputs: "
       "[\"input_ids\", \"position_ids\"]"},
      {"an Int32 input", graph_with(T::Int32, {-1, -1}), std::nullopt, record(1), "input 'position_ids' must be Int64, got Int32"},
      {"rank 1 over three axes", graph_with(T::Int64, {3, 1, -1}), std::nullopt, record(1),
       "position input 'position_ids' has shape [3, 1, -1], but metadata rank 1 requires tensor shape [batch, sequence]"},
      {"rank 3 over two axes", graph_with(T::Int64, {1, -1}), std::nullopt, record(3),
       "position input 'position_ids' has shape [1, -1], but metadata rank 3 requires tensor shape [3, batch, sequence]"},
      {"rank 3 over [4, 1, -1]", graph_with(T::Int64, {4, 1, -1}), std::nullopt, record(3),
       "position input 'position_ids' has leading axis dimension 4, but pipeline.positions.rank is 3"},
      {"rank 3 over [3, 2, -1]", graph_with(T::Int64, {3, 2, -1}), std::nullopt, record(3),
       "position input 'position_ids' has batch dimension 2, but the decode engine currently runs batch size 1"},
  };
  // Success gives an optional name, mapped to "" when no position input results; failure gives an
  // error text. One string column therefore checks both outcomes.
  for (const auto& c : cases) {
    auto r = load::resolve_position_input(c.inputs, c.io_position, c.positions);
    EXPECT_EQ(r ? r->value_or("") : r.error(), c.result) << c.name;
  }

  // Through the port resolution: the record needs an io block, and its input becomes the position input.
  const std::vector<ort::IoInfo> outputs{{"logits", T::Float32, {1, -1, 16}}};
  const auto inputs = graph_with(T::Int64, {3, 1, -1});
  const load::PortCatalogue graph{inputs, outputs};
  // Without a decoder io block the record cannot be checked against a declared port, so the call
  // is refused even though the graph has a matching input.
  EXPECT_EQ(load::resolve_decoder_io_ports(graph, std::nullopt, record(3)).error(),
            "pipeline.positions requires an explicit decoder io block so its position input can be validated");
  // The io block declares only the token input; the position input comes from the record, not from
  // io.position_ids_input.
  metadata::DecoderAbi io;
  io.token_input = "input_ids";
  auto resolved = load::resolve_decoder_io_ports(graph, io, record(3));
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->position_ids_input, "position_ids");
  // A rank-2 record over the [3, 1, -1] input fails on the leading axis, the same check the direct
  // table exercised.
  EXPECT_EQ(load::resolve_decoder_io_ports(graph, io, record(2)).error(),
            "position input 'position_ids' has leading axis dimension 3, but pipeline.positions.rank is 2");
}

// The position record comes from the contract of the decoder's declared position_ids port.
TEST(EngineLoad, PositionRecordFromTheDeclaredPort) {
  // Only the contract on the position_ids port varies between calls; declared_positions_of reads
  // the record back from the authored workflow.
  metadata::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.position_ids_input = "position_ids";
  abi.logits_output = "logits";
  // Authors a decoder workflow whose position_ids port carries the given dtype and shape, wraps it
  // in a metadata document and asks for the record. An authoring failure throws, so a bad spec
  // stops the test.
  const auto with_contract = [&](std::string dtype, std::vector<metadata::TensorDimension> shape) {
    metadata::DecoderAuthoringContext context;
    context.port_contracts["position_ids"] = metadata::TensorContract{std::move(dtype), std::move(shape), false, {}, {}};
    auto spec = metadata::author_decoder_workflow(abi, "model.onnx", context);
    if (!spec) throw std::runtime_error(spec.error().text());
    metadata::InferenceMetadata doc;
    doc.pipeline = metadata::PipelineSpec{std::move(*spec)};
    return load::declared_positions_of(doc);
  };
  // A fixed leading axis of 3 followed by symbolic batch and sequence axes yields a rank-3 record
  // on position_ids carrying the contract's dtype.
  const auto three = with_contract("int64", {std::uint64_t{3}, std::string("batch"), std::string("seq")});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->input, "position_ids");
  EXPECT_EQ(three->rank, 3u);
  EXPECT_EQ(three->dtype, "int64");
  // The dtype is copied as written; no type check happens when the record is read.
  const auto int32 = with_contract("int32", {std::uint64_t{2}, std::string("batch"), std::string("seq")});
  ASSERT_TRUE(int32);
  EXPECT_EQ(int32->dtype, "int32");  // refused when the ports are resolved
  EXPECT_FALSE(with_contract("int64", {std::string("batch"), std::string("seq")}));  // one axis: no record
  // A symbolic leading axis gives no record here, unlike the fixed 3 above.
  EXPECT_FALSE(with_contract("int64", {std::string("axes"), std::string("batch"), std::string("seq")}));
  // A document with no pipeline gives no record.
  EXPECT_FALSE(load::declared_positions_of(metadata::InferenceMetadata{}));
}

// Every fixture resolves as a single model under Auto. Only the names without "package" are
// expected to carry a decoded reading.
TEST(EngineLoad, FlavourOfEachFixtureDirectory) {
  for (const char* name : {"tiny-kv", "tiny-nokv", "tiny-kv-package", "tiny-nokv-package"}) {
    auto flavor = load::resolve_engine_flavor(fixture(name), EngineDecodeBackend::Auto);
    ASSERT_TRUE(flavor) << name << ": " << flavor.error().to_string();
    EXPECT_TRUE(flavor->single_model) << name;
    // A genai_config.json directory hands its decoded reading to the builder.
    EXPECT_EQ(flavor->reading.has_value(), std::string(name).find("package") == std::string::npos) << name;
  }
}

// The load decodes the decoder graph's interface only: its initializers keep their names and shapes
// but not their values, while the ports, the weight bytes and the hints read from it stay whole.
TEST(EngineLoad, TheDecoderGraphIsReadWithoutItsWeights) {
  // Compares the interface-only read against a full parse of the same file, initializer by
  // initializer in the same order.
  for (const char* name : {"tiny-kv", "tiny-nokv"}) {
    const auto path = fixture(name) / "model.onnx";
    const auto decoder = load::read_decoder_file(path);
    ASSERT_TRUE(decoder.model) << name << ": " << decoder.read_error;
    const auto whole = must(orvik::loader::read_model_file(must(orvik::loader::read_model_bytes(path))));
    const auto& graph = decoder.model->graph();
    ASSERT_GT(graph.initializer_size(), 0) << name;
    ASSERT_EQ(graph.initializer_size(), whole.graph().initializer_size()) << name;
    for (int i = 0; i < graph.initializer_size(); ++i) {
      const auto& init = graph.initializer(i);
      // A non-empty field in any of the three payloads would mean weight values were decoded.
      EXPECT_TRUE(init.raw_data().empty() && init.float_data().empty() && init.int64_data().empty()) << init.name();
      EXPECT_EQ(init.name(), whole.graph().initializer(i).name());
      EXPECT_EQ(init.data_type(), whole.graph().initializer(i).data_type()) << init.name();
      EXPECT_TRUE(std::ranges::equal(init.dims(), whole.graph().initializer(i).dims())) << init.name();
    }
    EXPECT_EQ(graph.node_size(), whole.graph().node_size()) << name;
    // weight_bytes equals the file size on disk; the decoded initializers hold no data to count.
    EXPECT_EQ(decoder.weight_bytes, fs::file_size(path)) << name;
    ASSERT_TRUE(decoder.ports) << name;
    EXPECT_FALSE(decoder.ports->inputs.empty() || decoder.ports->outputs.empty()) << name;
  }
}

// The rows fit this rule: pages allowed by the budget are budget / page_bytes, pages needed for
// the context are context / page_size rounded up, the smaller wins, and there is at least one
// page. With 100-byte pages, a 1,000,000-byte budget allows 10000 pages but 65536 / 16 needs only
// 4096. A 10000-byte budget gives 100. A 50-byte budget gives 0, raised to 1. A context of 65
// gives 65 / 16 = 4.06, rounded up to 5. With no page byte size, the row expects 1024.
TEST(EngineLoad, PagePoolSize) {
  struct Case {
    std::optional<std::uint64_t> page_bytes;
    std::uint64_t budget, context, page_size, want;
  };
  const Case cases[] = {
      {std::nullopt, 0, 65536, 16, 1024}, {100, 100 * 10000, 65536, 16, 4096}, {100, 100 * 100, 65536, 16, 100},
      {100, 50, 65536, 16, 1},           {100, 100 * 10000, 65, 16, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(load::kv_page_count(c.page_bytes, c.budget, c.context, c.page_size), c.want);
}

// bytes_per_token is page bytes over tokens per page, rounded up: 4096 / 16 is 256, and 1000 / 16
// is 62.5, which becomes 63. A row whose third field is false gets no figure. A true third field
// with unknown page bytes is refused. The configured max batch size passes through unchanged.
TEST(EngineLoad, SchedulerBytesPerToken) {
  const struct {
    const char* name;
    scheduler::KvPageAccounting accounting;
    std::optional<std::uint64_t> want;
    const char* error;  // non-empty: refused
  } cases[] = {
      {"page bytes known", {4096, 16, true}, 256, ""},
      {"rounded up", {1000, 16, true}, 63, ""},
      {"no KV state", {std::nullopt, 16, false}, std::nullopt, ""},
      {"past-present without KV ports", {std::nullopt, 16, true}, std::nullopt,
       "cannot derive scheduler bytes_per_token because KV page byte geometry is unknown for 16 token(s) per page; fix "
       "by declaring kv_inputs and kv_outputs so admission uses real KV memory costs"},
  };
  EngineConfig config;
  config.scheduler.max_batch_size = 7;
  for (const auto& c : cases) {
    auto derived = load::derive_scheduler_config(config, c.accounting);
    // A non-empty error marks a refusal row, so the pointer is tested through its first character.
    if (*c.error) {
      ASSERT_FALSE(derived) << c.name;
      EXPECT_EQ(derived.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(derived) << c.name << ": " << derived.error().to_string();
    EXPECT_EQ(derived->bytes_per_token, c.want) << c.name;
    EXPECT_EQ(derived->max_batch_size, 7u) << c.name;
  }
}

// The page pool's storage is leased from the governor's memory authority in the host tier, under
// the target's purpose; a pool the tier cannot hold is refused naming its size and the budget.
TEST(EngineLoadKv, PagePoolsAreLeasedInTheHostTier) {
  const governor::KvGeometry geometry{{2, 8}, {2, 8}};  // 4096 bytes per page of 16 tokens
  // Builds a governor with 4 MiB limits on both device and host memory, capacity providers made
  // from no figure and from a pair of 1 GiB figures, and page accounting for 16-token pages of
  // this geometry.
  auto build = [&] {
    governor::ConfiguredMemory configured;
    configured.limits.vram_limit = scheduler::ResourceLimit::bytes(1 << 22);
    configured.limits.host_ram_limit = scheduler::ResourceLimit::bytes(1 << 22);
    const scheduler::CapacityProviders providers{governor::capacity_provider(std::nullopt),
                                                 governor::capacity_provider(std::pair{1ull << 30, 1ull << 30}),
                                                 nullptr};
    auto accounting = ok(governor::kv_page_governor_accounting(geometry, 16, false));
    return must(governor::build_resource_governor(configured, providers, accounting, 0, 0, nullptr, std::nullopt));
  };
  auto g = build();
  EngineConfig config;
  // 157 tokens at 16 per page need ceil(157 / 16) = 10 pages, since nine pages hold only 144.
  config.scheduler.token_capacity = 16 * 10 - 3;  // ten pages, the last one partly used
  // The ledger is read before and after, so the pool's charge is measured apart from whatever
  // building the governor already charged.
  const auto host_before = g.memory.host.ledger->used(memory::MemoryTier::Host);
  {
    // Allocated in an inner scope, so the lease ends when both caches go.
    auto cache = ok(load::allocate_kv_page_pool(config, geometry, g));
    EXPECT_EQ(cache.table().page_count(), 10u);
    EXPECT_EQ(cache.table().layer_configs(), (std::vector<kv::LayerTensorConfig>{{2, 8}, {2, 8}}));
    const auto& lease = cache.table().pool_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->tier(), memory::MemoryTier::Host);
    EXPECT_EQ(lease->owner(), load::kTargetPoolPurpose);
    EXPECT_EQ(lease->bytes(), 10u * 4096);
    EXPECT_EQ(g.memory.host.ledger->used(memory::MemoryTier::Host), host_before + 10 * 4096);
    // With no geometry the pool is bookkeeping only. It has the same 1024 pages the page-count
    // table gives without a page byte size, and it leases no memory.
    auto bookkeeping = ok(load::allocate_kv_page_pool(config, std::nullopt, g));
    EXPECT_EQ(bookkeeping.table().page_count(), 1024u);
    EXPECT_FALSE(bookkeeping.table().pool_lease());
  }
  // Dropping both caches returned the lease, so the ledger is back to its earlier figure.
  EXPECT_EQ(g.memory.host.ledger->used(memory::MemoryTier::Host), host_before);

  // The host tier already full: not one page fits.
  const auto limit = g.memory.host.ledger->limit(memory::MemoryTier::Host);
  auto filler = g.memory.host.ledger->charge(memory::MemoryTier::Host, limit, memory::MemoryKind::kv_cache(), 0);
  ASSERT_TRUE(filler);
  auto refused = load::allocate_kv_page_pool(config, geometry, g);
  ASSERT_FALSE(refused);
  // The budget is read after the filler charge, and the refusal names that figure. Only the prefix
  // is compared because the cause after the final colon is not fixed here.
  const auto budget = governor::governor_budget_snapshot(g).kv.kv_budget_bytes;
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "cannot allocate the KV page pool: 10 page(s) of 16 token(s) across 2 layer(s) do not fit the " +
      std::to_string(budget) + " byte KV budget; lower the context length, raise the device limit, or use a smaller KV "
      "precision: "))
      << refused.error().to_string();
}

// A decoder graph whose runs fail from the n-th on.
class FailingGraph final : public core::GraphSession {
 public:
  // Holds the inner session by reference, so the inner session must outlive the wrapper.
  FailingGraph(const core::GraphSession& inner, int fail_from) : inner_(inner), fail_from_(fail_from) {}
  const std::vector<ort::IoInfo>& inputs() const override { return inner_.inputs(); }
  const std::vector<ort::IoInfo>& outputs() const override { return inner_.outputs(); }
  // runs_ only advances while fail_ is set, through the short-circuit. With fail_from 3, the first
  // two runs pass and the third and every later run fail. Clearing fail_ lets all runs through
  // without counting them.
  ort::Result<std::vector<ort::OrtTensor>> run(core::NamedInputs inputs) const override {
    if (fail_ && ++runs_ >= fail_from_) return std::unexpected(ort::OrtError::runtime(1, "device lost"));
    return inner_.run(inputs);
  }
  bool fail_ = true;

 private:
  const core::GraphSession& inner_;
  int fail_from_;
  // Mutable because run is const in the interface it overrides.
  mutable int runs_ = 0;
};

// Counts the tokens fed to the decoder.
class CountingGraph final : public core::GraphSession {
 public:
  explicit CountingGraph(const core::GraphSession& inner) : inner_(inner) {}
  const std::vector<ort::IoInfo>& inputs() const override { return inner_.inputs(); }
  const std::vector<ort::IoInfo>& outputs() const override { return inner_.outputs(); }
  // Adds the last axis of each input_ids tensor, the number of tokens fed in that run; a run
  // feeding three tokens adds 3.
  ort::Result<std::vector<ort::OrtTensor>> run(core::NamedInputs inputs) const override {
    for (const auto& [name, tensor] : inputs) {
      if (name == "input_ids") fed += static_cast<std::uint64_t>(tensor->shape().back());
    }
    return inner_.run(inputs);
  }
  // Public so tests read it after a turn, and mutable so the const run can update it.
  mutable std::uint64_t fed = 0;

 private:
  const core::GraphSession& inner_;
};

// Assembles everything a decoder turn needs around one fixture: the runtime session, its
// tokenizer, the decoder ports, a paged cache, a scheduler and an authored workflow pipeline. The
// cache, prefix cache, recorded prompts, statistics and open sessions are members, so consecutive
// turns on one TinyEngine share them. The reuse and session tests depend on that.
struct TinyEngine {
  explicit TinyEngine(const char* name) {
    auto env = ok(ort::OrtEnvironment::acquire("engine-load-tests"));
    session = std::make_unique<core::OrtGraphSession>(ok(ort::Session::create(
        env, (fixture(name) / "model.onnx").string(), ort::default_session_config(runtime_config::RuntimeConfig{}))));
    auto read = lexmint::reader::read_tokenizer_file(fixture(name) / "tokenizer.json");
    if (!read) throw std::runtime_error(read.error().text());
    tokenizer = std::make_unique<lexmint::Tokenizer>(std::move(*read));
    ports.token_input = "input_ids";
    ports.attention_mask_input = "attention_mask";
    ports.position_ids_input = "position_ids";
    ports.logits_output = "logits";
    // Only these two fixtures declare KV. Their ports are two layers of key and value, listed
    // layer by layer with key before value, and past and present names pair by index.
    if (std::string(name) == "tiny-kv" || std::string(name) == "speculative/target-hidden") {
      for (int layer = 0; layer < 2; ++layer) {
        for (const char* kind : {"key", "value"}) {
          ports.kv_pairs.emplace_back(fmt::format("past_key_values.{}.{}", layer, kind),
                                      fmt::format("present.{}.{}", layer, kind));
        }
      }
    }
    // A plain table of 16-token pages and 64 pages. For KV models it is replaced below by one with
    // per-layer geometry and 4-token pages.
    cache = std::make_unique<kv::PagedKvCache>(ok(kv::PagedKvCache::create(16, 64)));
    if (!ports.kv_pairs.empty()) {
      // Page storage so that a decoder on the generic step mirrors its KV into pages.
      kv_bridge::KvDeclaration declaration{std::vector<std::string>{}, std::vector<std::string>{}, std::nullopt};
      for (const auto& [past, present] : ports.kv_pairs) {
        declaration.kv_inputs->push_back(past);
        declaration.kv_outputs->push_back(present);
      }
      // The per-layer head count and head size come from the session's own KV port shapes, so the
      // page table matches what the graph writes.
      auto pairs = ok(kv_bridge::resolve_kv_port_pairs(session->inputs(), session->outputs(), declaration, kPageSize,
                                                       kv::kKindF32));
      std::vector<kv::LayerTensorConfig> layers;
      for (const auto& g : pairs->geometry) layers.push_back({g.num_kv_heads, g.head_dim});
      cache = std::make_unique<kv::PagedKvCache>(ok(kv::PageTable::with_layer_configs(
          kPageSize, kv::kKindF32, layers, 64, kv::per_layer_kv_dtype_flags(kv::kKindF32, layers.size()))));
      // Kept only for KV models. parts passes its address, or null when it is empty or a test has
      // reset it.
      materialization = kv_bridge::MaterializationConfig{std::move(*pairs), session->inputs()};
    }
    scheduler = std::make_unique<scheduler::Scheduler>(scheduler::SchedulerConfig{});
    // The ABI repeats the ports above, so the authored pipeline and the turn's ports agree on
    // names.
    metadata::DecoderAbi abi;
    abi.token_input = "input_ids";
    abi.attention_mask_input = "attention_mask";
    abi.position_ids_input = "position_ids";
    abi.logits_output = "logits";
    if (!ports.kv_pairs.empty()) {
      abi.kv_inputs.emplace();
      abi.kv_outputs.emplace();
      for (const auto& [in, out] : ports.kv_pairs) {
        abi.kv_inputs->push_back(in);
        abi.kv_outputs->push_back(out);
      }
    }
    auto spec = metadata::author_decoder_workflow(abi, "model.onnx", metadata::DecoderAuthoringContext{});
    if (!spec) throw std::runtime_error(spec.error().text());
    pipeline = ok(workflow::setup_workflow_pipeline(std::move(*spec)));
  }

  // The graph argument is what runs the turn. A test can pass a FailingGraph or CountingGraph
  // while the cache, scheduler, prefix cache and sessions stay the engine's own.
  turn::TurnParts parts(const core::GraphSession& graph) {
    turn::TurnParts p{graph,   tokenizer.get(), ports,           path,         open_runner, *cache, *scheduler, eos,
                      64,      1 << 20,    decode::SpeculativeNone{}, stats, recorded, turns,  pipeline.get()};
    // Read at each call, so a test that resets materialization gets turns that mirror nothing.
    p.materialization = materialization ? &*materialization : nullptr;
    p.prefixes = &prefixes;
    p.fixed_state_blocks_prefix = fixed_state;
    p.connector = connector.get();
    p.connector_configured = connector != nullptr;
    p.sessions = &sessions;
    return p;
  }

  // The past/present road: a zero-copy rebinding runner over the session.
  void use_runner() {
    // Switching to PastPresent makes turns open runners through the factory below instead of the
    // generic step. The factory captures this, so it must not outlive the engine.
    path = core::DecodePath{core::DecodePath::PastPresent{}};
    open_runner = [this](std::optional<std::uint64_t> max_len, bool shared) {
      return load::open_decode_runner(session->session(), ports, max_len, shared);
    };
  }

  // Page references held in the table (by sequences and the prefix cache).
  std::uint64_t page_references() const {
    // Counts every reference the table holds, the prefix cache's included; an id whose page lookup
    // gives null adds nothing.
    std::uint64_t n = 0;
    for (std::uint32_t id = 0; id < cache->table().page_count(); ++id) {
      if (const auto* page = cache->table().page(id)) n += page->refcount;
    }
    return n;
  }

  // One request turn with the given graph, prompt and limit; a failing turn stops the test through
  // ok.
  GenerateResult generate(const core::GraphSession& graph, std::vector<TokenId> prompt, std::uint64_t max_new,
                          std::optional<decode::SpeculativeSettings> speculative = std::nullopt) {
    auto p = parts(graph);
    GenerateRequest request;
    request.options.max_new_tokens = max_new;
    request.options.speculative = std::move(speculative);
    request.prompt = PromptTokens{std::move(prompt)};
    return ok(turn::run_request_turn(p, std::move(request)));
  }

  std::unique_ptr<core::OrtGraphSession> session;
  std::unique_ptr<lexmint::Tokenizer> tokenizer;
  core::DecoderPorts ports;
  core::DecodePath path{core::DecodePath::Generic{}};
  std::unique_ptr<kv::PagedKvCache> cache;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  // Token 0 is the default stop id; tests that need a free run clear it.
  std::vector<TokenId> eos{0};
  SpeculationStats stats;
  std::deque<std::vector<TokenId>> recorded;
  std::uint64_t turns = 0;
  std::unique_ptr<workflow::WorkflowPipeline> pipeline;
  // Four tokens per page makes the tiny prompts span several pages.
  static constexpr std::uint64_t kPageSize = 4;
  core::RunnerFactory open_runner;
  std::optional<kv_bridge::MaterializationConfig> materialization;
  kv::PrefixCache prefixes;
  bool fixed_state = false;
  std::unique_ptr<connector_bridge::ConnectorBridge> connector;
  DecoderSessions sessions;
};

// The reference run gives the expected ids and the page references that turn left behind.
// FailingGraph from 3 lets two runs succeed, so the failure falls in the middle of the turn.
TEST(DecoderTurn, AFailedStepLeavesTheEngineReadyForTheNextTurn) {
  TinyEngine engine("tiny-kv");
  const auto expected = engine.generate(*engine.session, {2, 5, 7}, 8);
  const auto references = engine.page_references();
  FailingGraph failing(*engine.session, 3);
  auto p = engine.parts(failing);
  GenerateRequest request;
  request.options.max_new_tokens = 8;
  request.prompt = PromptTokens{{2, 5, 7}};
  auto failed = turn::run_request_turn(p, std::move(request));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("device lost"), std::string::npos) << failed.error().to_string();
  // Nothing of the failed turn was published, the sequence was dropped and the next turn is whole.
  EXPECT_EQ(engine.page_references(), references);
  // No request remains admitted after the abort.
  EXPECT_EQ(engine.scheduler->running(), 0u);
  const auto again = engine.generate(*engine.session, {2, 5, 7}, 8);
  // The retry matches the reference run and hits all three prompt tokens, so the failed turn
  // disturbed nothing the first turn left.
  EXPECT_EQ(again.token_ids, expected.token_ids);
  EXPECT_EQ(again.prefix_cache_hit_len, 3u);
}

// An aborted turn on a mirrored session reloads the baseline KV from its pages: the sequence keeps
// the baseline length and the next turn feeds only its own prompt, with the ids of a session that
// never saw the failure.
TEST(DecoderTurn, AnAbortedTurnKeepsTheSessionsPagedBaseline) {
  TinyEngine engine("tiny-kv");
  // Runs a three-token turn on a session that is already open, so the session's history carries
  // over from turn to turn.
  const auto turn = [&](const core::GraphSession& graph, std::uint64_t session, std::vector<TokenId> prompt) {
    auto p = engine.parts(graph);
    GenerateRequest request;
    request.options.max_new_tokens = 3;
    request.prompt = PromptTokens{std::move(prompt)};
    return turn::run_decoder_turn(p, session, std::move(request), turn::TurnCall{});
  };
  // Two sessions on one engine. The reference session never fails, and it provides the ids and fed
  // count the other must match.
  auto opened = engine.parts(*engine.session);
  const auto reference = ok(turn::open_decoder_session(opened));
  const auto session = ok(turn::open_decoder_session(opened));
  ok(turn(*engine.session, reference, {2, 5, 7}));
  CountingGraph continued(*engine.session);
  const auto want = ok(turn(continued, reference, {4, 1})).token_ids;

  ok(turn(*engine.session, session, {2, 5, 7}));
  const auto& state = *engine.sessions.at(session).state;
  // The cursor after the first turn exceeds the three prompt tokens because generated tokens are
  // part of the history.
  const auto baseline = state.cursor;
  ASSERT_GT(baseline, 3u);
  // With fail_from 2, the first run of this turn succeeds and advances the state, so the
  // equalities below show a real rollback to the baseline.
  FailingGraph failing(*engine.session, 2);
  ASSERT_FALSE(turn(failing, session, {9, 3, 8}));
  EXPECT_EQ(state.cursor, baseline);
  EXPECT_EQ(state.target.kv_len, baseline);
  EXPECT_EQ(state.tokens.size(), baseline);
  EXPECT_EQ(engine.cache->table().sequence(session)->length, baseline);

  CountingGraph counting(*engine.session);
  EXPECT_EQ(ok(turn(counting, session, {4, 1})).token_ids, want);
  // Equal counts mean the recovered session fed only {4, 1} and its own decode steps, not the lost
  // turn's tokens.
  EXPECT_EQ(counting.fed, continued.fed);
}

// The document decides the stop ids a turn adds: its own list, the model directory's below schema
// 1.2, none from 1.2 on.
TEST(DecoderTurn, TheDocumentDecidesTheEndOfSequenceIds) {
  // With no stop ids the turn runs all eight tokens, giving the sequence each row's stop point is
  // measured against.
  TinyEngine engine("tiny-kv");
  engine.eos.clear();
  const auto free_run = engine.generate(*engine.session, {2, 5, 7}, 8).token_ids;
  ASSERT_EQ(free_run.size(), 8u);
  // Where a turn that stops on `id` ends: at the first occurrence of `id`.
  const auto stop_length = [&](TokenId id) {
    // Only called with ids taken from free_run, so find always succeeds. A repeated id stops at
    // its first place, which may come before the index it was taken from.
    return static_cast<std::size_t>(std::find(free_run.begin(), free_run.end(), id) - free_run.begin()) + 1;
  };
  // dir_id plays the model directory's stop id, set through engine.eos; listed_id plays the
  // document's own list.
  const TokenId dir_id = free_run[2];
  const TokenId listed_id = free_run[5];
  // If both stopped at the same place, the rows could not tell which list was used.
  ASSERT_NE(stop_length(dir_id), stop_length(listed_id));
  engine.eos = {dir_id};
  struct Case {
    const char* name;
    bool document;
    std::optional<std::string> version;
    std::vector<TokenId> listed;
    std::optional<TokenId> stop;
  };
  // Below schema 1.2 (with or without a "v"), with no version, or with no document, the
  // directory's id stops the run. From 1.2 on, nothing is added and the run reaches its limit. A
  // document list replaces the directory's id at any version.
  const std::vector<Case> cases{
      {"no document", false, std::nullopt, {}, dir_id},
      {"no version", true, std::nullopt, {}, dir_id},
      {"1.1", true, "1.1", {}, dir_id},
      {"v0.9", true, "v0.9", {}, dir_id},
      {"v1.2 adds none", true, "v1.2", {}, std::nullopt},
      {"2.0 adds none", true, "2.0", {}, std::nullopt},
      {"a list wins over the directory", true, "1.0", {listed_id}, listed_id},
      {"a list at 1.2", true, "v1.2", {listed_id}, listed_id},
  };
  for (const auto& c : cases) {
    metadata::InferenceMetadata doc;
    doc.schema_version = c.version;
    if (!c.listed.empty()) {
      // Each emplace builds a missing optional layer, and the eos list is set at the innermost
      // one.
      doc.package.emplace().tokenizer.emplace().special_tokens.emplace().eos_token_id = c.listed;
    }
    auto p = engine.parts(*engine.session);
    if (c.document) p.metadata = &doc;
    GenerateRequest request;
    request.options.max_new_tokens = 8;
    request.prompt = PromptTokens{{2, 5, 7}};
    const auto got = ok(turn::run_request_turn(p, std::move(request)));
    // With no stop id the run produces all eight tokens and finishes on max tokens.
    const auto length = c.stop ? stop_length(*c.stop) : free_run.size();
    EXPECT_EQ(got.token_ids, std::vector<TokenId>(free_run.begin(), free_run.begin() + length)) << c.name;
    EXPECT_EQ(got.finish_reason.kind, c.stop ? FinishReason::Kind::EosToken : FinishReason::Kind::MaxTokens)
        << c.name;
  }
  metadata::InferenceMetadata unreadable;
  unreadable.schema_version = "one point two";
  auto p = engine.parts(*engine.session);
  p.metadata = &unreadable;
  GenerateRequest request;
  request.options.max_new_tokens = 8;
  request.prompt = PromptTokens{{2, 5, 7}};
  const auto refused = turn::run_request_turn(p, std::move(request));
  ASSERT_FALSE(refused);
  // An unparsable version fails the turn with the version parser's own text.
  EXPECT_EQ(refused.error().to_string(), metadata::parse_schema_version("one point two").error());
  // The refused turn leaves no session open.
  EXPECT_TRUE(engine.sessions.empty());
}

// Each prompt is recorded twice, but a duplicate is not stored again. Once the limit is passed the
// oldest prompts leave, so after kRecordedPromptLimit + 10 distinct prompts, {1, 0} to {1, 9} are
// gone.
TEST(DecoderTurn, RecordedPromptsStayBoundedAndUnique) {
  std::deque<std::vector<TokenId>> recorded;
  for (TokenId i = 0; i < kRecordedPromptLimit + 10; ++i) {
    turn::record_prompt(recorded, std::vector<TokenId>{1, i});
    turn::record_prompt(recorded, std::vector<TokenId>{1, i});
  }
  EXPECT_EQ(recorded.size(), kRecordedPromptLimit);
  EXPECT_EQ(recorded.front(), (std::vector<TokenId>{1, 10}));
  // Gives the longest prefix shared with any recorded prompt. {1, 20, 3} shares {1, 20}, giving 2.
  // {1, 5} has been evicted, so only the leading 1 is shared, giving 1.
  EXPECT_EQ(turn::recorded_prefix_match(recorded, std::vector<TokenId>{1, 20, 3}), 2u);
  EXPECT_EQ(turn::recorded_prefix_match(recorded, std::vector<TokenId>{1, 5}), 1u);
}

// With a match of two tokens and three proposed: the tail {5, 6} also occurs at the start, so the
// three tokens after that earlier match, {7, 9, 5}, are proposed. In {5, 6, 7} the tail {6, 7}
// occurs nowhere earlier, so nothing is proposed.
TEST(SpeculativeDriver, PromptLookupGivesThePlainTokens) {
  EXPECT_EQ(speculative::prompt_lookup_propose(std::vector<TokenId>{5, 6, 7, 9, 5, 6}, 2, 3),
            (std::vector<TokenId>{7, 9, 5}));
  EXPECT_TRUE(speculative::prompt_lookup_propose(std::vector<TokenId>{5, 6, 7}, 2, 3).empty());
  for (const char* name : {"tiny-nokv", "tiny-kv"}) {
    TinyEngine engine(name);
    // A repetitive prompt gives the proposer something to look up.
    const std::vector<TokenId> prompt{4, 5, 6, 4, 5, 6, 4, 5};
    // Prompt lookup must leave the ids and finish reason unchanged; it only changes how the runs
    // produce them.
    const auto plain = engine.generate(*engine.session, prompt, 12);
    const auto looked_up = engine.generate(*engine.session, prompt, 12, decode::PromptLookupConfig{2, 3});
    EXPECT_EQ(looked_up.token_ids, plain.token_ids) << name;
    EXPECT_EQ(looked_up.finish_reason, plain.finish_reason) << name;
    // A decoder without KV declares no serving contract, so its loop is not re-authored as a
    // speculative block: it decodes plainly.
    const bool speculates = std::string_view(name) == "tiny-kv";
    EXPECT_EQ(engine.stats.cycles > 0, speculates) << name;
    EXPECT_EQ(engine.stats.proposed_tokens > 0, speculates) << name;
  }
}

// The ONNX draft heads behind their adapters on a target that exposes their hidden states: every
// request gives the tokens of plain decoding.
TEST(SpeculativeDriver, DraftHeadsOnOnnxGiveThePlainTokens) {
  // This fixture's target exposes the hidden outputs the heads read. One environment and one
  // default session config serve both heads.
  TinyEngine engine("speculative/target-hidden");
  const speculative_setup::HeadSessionSource source{ok(ort::OrtEnvironment::acquire("engine-load-tests")),
                                                    ort::default_session_config(runtime_config::RuntimeConfig{})};
  speculative_setup::MtpHeadConfig mtp_config;
  // Both heads take embedding weights from raw files, a vocabulary of 16, a hidden size of 8 and
  // three proposals per cycle; MTP also takes its lm-head from a file.
  mtp_config.head_model = fixture("heads") / "mtp.onnx";
  mtp_config.target_hidden_output = "hidden_high";
  mtp_config.embedding = speculative_setup::WeightFile{fixture("speculative") / "head-embedding.bin"};
  mtp_config.lm_head = speculative_setup::WeightFile{fixture("speculative") / "head-lm-head.bin"};
  mtp_config.vocab_size = 16;
  mtp_config.hidden_size = 8;
  mtp_config.num_speculative_tokens = 3;
  mtp_config.proposal_local = true;
  const auto target_graph = fixture("speculative/target-hidden") / "model.onnx";
  // The setup result must hold a head, which is then moved into the adapter that the turn drives.
  auto mtp_setup = ok(speculative_setup::setup_mtp_head(mtp_config, engine.session->outputs(), source, target_graph,
                                                        nullptr));
  ASSERT_TRUE(mtp_setup);
  speculative::MtpHeadAdapter mtp(std::move(*mtp_setup));
  // The EAGLE-3 head reads three hidden outputs of the target rather than one.
  decode::Eagle3HeadConfig eagle3_config;
  eagle3_config.head_model = fixture("heads") / "eagle3.onnx";
  eagle3_config.target_hidden_outputs = {"hidden_low", "hidden_mid", "hidden_high"};
  eagle3_config.embedding_weights = fixture("speculative") / "head-embedding.bin";
  eagle3_config.vocab_size = 16;
  eagle3_config.hidden_size = 8;
  eagle3_config.num_speculative_tokens = 3;
  auto eagle3_setup = ok(speculative_setup::setup_eagle3_head(eagle3_config, engine.session->outputs(), source));
  ASSERT_TRUE(eagle3_setup);
  speculative::Eagle3HeadAdapter eagle3(std::move(*eagle3_setup));
  // These settings repeat the loaded MTP head's fields; a request names the head through them.
  decode::MtpSettings mtp_settings;
  mtp_settings.head_model = mtp_config.head_model;
  mtp_settings.target_hidden_output = mtp_config.target_hidden_output;
  mtp_settings.embedding_weights = (fixture("speculative") / "head-embedding.bin").string();
  mtp_settings.lm_head_weights = (fixture("speculative") / "head-lm-head.bin").string();
  mtp_settings.vocab_size = 16;
  mtp_settings.hidden_size = 8;
  mtp_settings.num_speculative_tokens = 3;
  mtp_settings.proposal_local = true;

  // Four requests: greedy with 16 tokens, two sampled at temperature 1.5 with seeds 1 and 9, and
  // greedy limited to one token.
  std::vector<GenerateOptions> requests(1);
  requests[0].max_new_tokens = 16;
  for (const std::uint64_t seed : {1u, 9u}) {
    auto sampled = requests[0];
    sampled.greedy = false;
    sampled.temperature = 1.5f;
    sampled.seed = seed;
    requests.push_back(sampled);
  }
  requests.push_back(requests[0]);
  requests.back().max_new_tokens = 1;
  auto run = [&](GenerateOptions options, std::optional<decode::SpeculativeSettings> mode) {
    auto parts = engine.parts(*engine.session);
    parts.mtp_head = &mtp;
    parts.eagle3_head = &eagle3;
    // The engine's settings describe the head it loaded.
    if (mode) parts.default_speculative = *mode;
    GenerateRequest request;
    request.options = std::move(options);
    request.options.speculative = std::move(mode);
    request.prompt = PromptTokens{{3, 7, 2, 9, 3, 7}};
    return ok(turn::run_request_turn(parts, std::move(request)));
  };
  // Each request runs plainly first, then once per head mode; the speculative ids and finish
  // reason must equal the plain ones.
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto plain = run(requests[r], std::nullopt);
    ASSERT_FALSE(plain.token_ids.empty());
    for (const decode::SpeculativeSettings& mode : {decode::SpeculativeSettings(mtp_settings),
                                                   decode::SpeculativeSettings(eagle3_config)}) {
      // accepted_tokens accumulates over all runs, so the count before this run is kept to measure
      // its gain.
      const auto accepted = engine.stats.accepted_tokens;
      const auto got = run(requests[r], mode);
      EXPECT_EQ(got.token_ids, plain.token_ids) << "mode " << mode.index() << ", request " << r;
      EXPECT_EQ(got.finish_reason, plain.finish_reason) << "mode " << mode.index() << ", request " << r;
      // The head's first proposal is the target's greedy token.
      if (r == 0) {
        EXPECT_GT(engine.stats.accepted_tokens, accepted) << "mode " << mode.index();
      }
    }
  }
}

// Rejected proposals rewind the session's paged sequence with its KV: after a speculative turn the
// pages hold exactly the decoded history, and the next turn continues like a plain session's.
TEST(SpeculativeDriver, RejectedProposalsLeaveThePagedSequenceAtTheHistory) {
  // Clearing the stop ids lets both sessions run their full ten tokens, leaving room for rejected
  // proposals.
  TinyEngine engine("tiny-kv");
  engine.eos.clear();
  const auto turn = [&](std::uint64_t session, std::vector<TokenId> prompt,
                        std::optional<decode::SpeculativeSettings> mode) {
    auto p = engine.parts(*engine.session);
    GenerateRequest request;
    request.options.max_new_tokens = 10;
    request.options.speculative = std::move(mode);
    request.prompt = PromptTokens{std::move(prompt)};
    return ok(turn::run_decoder_turn(p, session, std::move(request), turn::TurnCall{}));
  };
  auto opened = engine.parts(*engine.session);
  const auto plain = ok(turn::open_decoder_session(opened));
  // One plain and one speculative session on the same engine, each with its own paged sequence.
  const auto speculative = ok(turn::open_decoder_session(opened));
  const std::vector<TokenId> prompt{3, 7, 2, 9, 3, 7, 2, 9, 3, 7};
  const auto want = turn(plain, prompt, std::nullopt).token_ids;
  const auto got = turn(speculative, prompt, decode::PromptLookupConfig{2, 4}).token_ids;
  EXPECT_EQ(got, want);
  // At least one proposal must be rejected, or no rewind took place and the checks below would
  // prove nothing.
  ASSERT_GT(engine.stats.proposed_tokens, engine.stats.accepted_tokens);

  const auto& state = *engine.sessions.at(speculative).state;
  // The history is the prompt plus the returned ids, with no rejected proposal left in it.
  EXPECT_EQ(state.tokens.size(), prompt.size() + got.size());
  // KV length, cursor and paged length all agree, so the rewind cut the tensors and the pages
  // together.
  EXPECT_EQ(state.target.kv_len, state.cursor);
  EXPECT_EQ(engine.cache->table().sequence(speculative)->length, state.cursor);
  EXPECT_EQ(turn(speculative, {4, 1}, std::nullopt).token_ids, turn(plain, {4, 1}, std::nullopt).token_ids);
}

// A rejected proposal rewinds the target through the paged rewind whatever holds its KV: a runner
// rewinds in place, mirrored KV is rebuilt from its pages, and past tensors that no page keeps are
// refused rather than cut in place.
TEST(SpeculativeDriver, RejectedProposalsRewindTheTargetThroughItsPages) {
  // A repetitive prompt, so prompt lookup finds proposals and some of them are rejected.
  const std::vector<TokenId> prompt{3, 7, 2, 9, 3, 7, 2, 9, 3, 7};
  const struct {
    const char* name;
    bool runner, mirrored;
    const char* error;  // empty: the turn gives the plain ids
  } cases[] = {
      {"runner", true, false, ""},
      {"mirrored generic step", false, true, ""},
      {"generic step without pages", false, false, "cannot rewind ORT KV tensors without paged KV materialization"},
  };
  // Each row builds a fresh engine, so statistics and caches do not carry from row to row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyEngine engine("tiny-kv");
    engine.eos.clear();
    // Rows that are not mirrored reset materialization. The generic row then holds past tensors
    // that no page keeps, and the runner row cannot use pages either.
    if (c.runner) engine.use_runner();
    if (!c.mirrored) engine.materialization.reset();
    const auto turn = [&](std::optional<decode::SpeculativeSettings> mode) {
      auto p = engine.parts(*engine.session);
      // Each call opens its own session, so the plain and speculative runs both start from an
      // empty history.
      const auto session = ok(turn::open_decoder_session(p));
      GenerateRequest request;
      request.options.max_new_tokens = 10;
      request.options.speculative = std::move(mode);
      request.prompt = PromptTokens{prompt};
      return turn::run_decoder_turn(p, session, std::move(request), turn::TurnCall{});
    };
    const auto plain = ok(turn(std::nullopt));
    auto speculative = turn(decode::PromptLookupConfig{2, 4});
    ASSERT_GT(engine.stats.proposed_tokens, engine.stats.accepted_tokens);
    // Only the generic step without pages must be refused; its text is matched as a substring of
    // the full error.
    if (*c.error) {
      ASSERT_FALSE(speculative);
      EXPECT_NE(speculative.error().to_string().find(c.error), std::string::npos) << speculative.error().to_string();
    } else {
      EXPECT_EQ(ok(std::move(speculative)).token_ids, plain.token_ids);
    }
  }
}

// Each mode names a proposer the driver parts do not carry, so run_speculative_decode refuses it,
// naming what is missing.
TEST(SpeculativeDriver, HeadlessModesAreRefused) {
  TinyEngine engine("tiny-kv");
  struct Case {
    decode::SpeculativeSettings mode;
    const char* error;
  };
  const Case cases[] = {
      {decode::SpeculativeDraftModel{}, "speculative decoding requested without a draft model"},
      {decode::MtpSettings{}, "MTP speculation requested without a loaded MTP head"},
      {decode::Eagle3HeadConfig{}, "EAGLE-3 speculation requested without a loaded EAGLE-3 head"},
  };
  for (const auto& c : cases) {
    core::test::FakeKv kv;
    core::test::FakeScheduler scheduler;
    core::DecoderState state;
    // The decode state is built straight from the session and ports, outside any turn. The KV
    // sequences and the scheduler are the fakes from core_fakes.hpp.
    state.target = ok(core::build_decode_state(*engine.session, engine.ports, std::nullopt, 1 << 20));
    state.tokens = {2, 3};
    core::DecodeContext context{*engine.session, kv, scheduler, state, nullptr, 1};
    GenerateOptions options;
    options.max_new_tokens = 4;
    decode::ProcessorList processors;
    auto sampling = ok(core::new_sampling_state(options, 0));
    const values::TokenizerTextDecoder text(*engine.tokenizer);
    auto r = speculative::run_speculative_decode(
        speculative::DriverParts{context, sampling, options, processors, text, std::nullopt, engine.stats, *engine.cache},
        c.mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}


// ---- KV reuse through the paged cache and the connector -------------------------------------------

std::vector<TokenId> concat(std::vector<TokenId> a, const std::vector<TokenId>& b) {
  // The first list is taken by value and extended, so the caller's lists stay untouched.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using test_requests::token_request;

// Turns on one open session continue its sequence: the second starts after the first's tokens and
// gives what one request of the whole history gives on a fresh engine. A turn that fails between
// them leaves the session as the first turn left it. Ending the session releases its KV sequence.
TEST(DecoderSession, TurnsContinueTheSessionsSequence) {
  // The rows cover three KV setups: no KV, KV mirrored into pages, and KV held in the runner. A
  // failed turn in between is added only to the first two.
  struct Case {
    const char* name;
    const char* model;
    bool runner;
    bool fail_between;
  };
  const Case cases[] = {
      {"without KV", "tiny-nokv", false, false},
      {"KV mirrored into pages", "tiny-kv", false, false},
      {"KV in the runner's buffers", "tiny-kv", true, false},
      {"without KV, a failed turn between", "tiny-nokv", false, true},
      {"KV mirrored into pages, a failed turn between", "tiny-kv", false, true},
  };
  const std::vector<TokenId> first_prompt{2, 5, 7};
  const std::vector<TokenId> second_prompt{3, 9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyEngine engine(c.model);
    if (c.runner) engine.use_runner();
    // References are counted before the session opens, so the final check can show the session
    // released its own.
    const auto references = engine.page_references();
    auto parts = engine.parts(*engine.session);
    const auto id = ok(turn::open_decoder_session(parts));
    const auto first = ok(turn::run_decoder_turn(parts, id, token_request(first_prompt, 4), {}));
    ASSERT_EQ(first.token_ids.size(), 4u);
    // After the first turn, the session history is the prompt followed by the four generated
    // tokens.
    const auto history = concat(first_prompt, first.token_ids);
    EXPECT_EQ(engine.sessions.at(id).state->tokens, history);
    if (c.fail_between) {
      // The failing graph fails from the second run on, so part of the failed turn is processed
      // before the abort.
      FailingGraph failing(*engine.session, 2);
      auto failing_parts = engine.parts(failing);
      auto failed = turn::run_decoder_turn(failing_parts, id, token_request(second_prompt, 5), {});
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().to_string().find("device lost"), std::string::npos) << failed.error().to_string();
      EXPECT_EQ(engine.sessions.at(id).state->tokens, history);
      EXPECT_EQ(engine.scheduler->running(), 0u);
    }
    const auto second = ok(turn::run_decoder_turn(parts, id, token_request(second_prompt, 5), {}));
    // A fresh engine given the whole history at once must produce the same five tokens as the
    // continued session.
    TinyEngine cold(c.model);
    const auto whole = cold.generate(*cold.session, concat(history, second_prompt), 5);
    EXPECT_EQ(second.token_ids, whole.token_ids);
    EXPECT_EQ(engine.sessions.at(id).state->tokens, concat(concat(history, second_prompt), second.token_ids));

    // Ending the session drops its sequence and its scheduler entry. A second end and any later
    // turn then fail with the same not-found text.
    ok(turn::end_decoder_session(parts, id));
    EXPECT_TRUE(engine.sessions.empty());
    EXPECT_EQ(engine.cache->table().sequence(id), nullptr);
    EXPECT_EQ(engine.scheduler->running(), 0u);
    const auto not_found = fmt::format("session {} not found", id);
    auto ended = turn::end_decoder_session(parts, id);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string(), not_found);
    auto gone = turn::run_decoder_turn(parts, id, token_request(second_prompt, 2), {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), not_found);
    // Only pages published to the prefix cache stay referenced.
    EXPECT_GE(engine.page_references(), references);
  }
}

// A request session is ended whether its turn succeeds or fails.
TEST(DecoderSession, RequestSessionsEndWithTheirTurn) {
  TinyEngine engine("tiny-kv");
  // A successful request turn leaves no session behind.
  engine.generate(*engine.session, {2, 5, 7}, 3);
  EXPECT_TRUE(engine.sessions.empty());
  // The sequence id the next request session takes.
  const auto probe = engine.cache->create_sequence();
  engine.cache->drop_sequence(probe);
  // From its second run on the graph fails, so the request fails part-way, yet its session must
  // still end.
  FailingGraph failing(*engine.session, 2);
  auto parts = engine.parts(failing);
  auto failed = turn::run_request_turn(parts, token_request({2, 5, 7}, 3));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(engine.sessions.empty());
  EXPECT_EQ(engine.cache->table().sequence(probe + 1), nullptr);
  EXPECT_EQ(engine.scheduler->running(), 0u);
}

// The first turn starts with nothing published or recorded, so it can hit nothing.
TEST(DecoderTurnKv, MirroredTurnsPublishPagesThatLaterPromptsReuse) {
  const std::vector<TokenId> prompt{2, 5, 7, 1, 9, 4, 3, 8, 6, 1};
  TinyEngine engine("tiny-kv");
  const auto first = engine.generate(*engine.session, prompt, 6);
  EXPECT_EQ(first.prefix_cache_hit_len, 0u);
  // On the mirrored path the prompt goes to the prefix cache, not to the recorded prompts.
  EXPECT_TRUE(engine.recorded.empty());
  // The prompt and the whole history (generated tokens mirrored after the turn) are published.
  const auto history = concat(prompt, first.token_ids);
  EXPECT_EQ(engine.prefixes.peek(std::vector<std::uint32_t>(history.begin(), history.end())).matched, history.size());

  struct Case {
    const char* name;
    std::vector<TokenId> prompt;
    std::uint64_t hit;
  };
  // A row hits when a published list is a prefix of its prompt. Tokens added after the prompt, or
  // after the whole history, therefore hit that list's length.
  const Case cases[] = {
      {"same prompt", prompt, prompt.size()},
      {"prompt and two other tokens", concat(prompt, {11, 12}), prompt.size()},
      {"history and one more token", concat(history, {11}), history.size()},
      // Only published lists are matched, not their inner prefixes.
      {"shared first half", concat({2, 5, 7, 1, 9}, {11, 12, 13}), 0},
      {"nothing shared", {3, 3, 3, 3}, 0},
  };
  for (const auto& c : cases) {
    // References are taken per row because earlier rows publish more pages.
    const auto references = engine.page_references();
    CountingGraph warm_graph(*engine.session);
    const auto warm = engine.generate(warm_graph, c.prompt, 6);
    // A fresh engine per row gives the ids and fed count of a turn with no reuse.
    TinyEngine cold("tiny-kv");
    CountingGraph cold_graph(*cold.session);
    const auto expected = cold.generate(cold_graph, c.prompt, 6);
    EXPECT_EQ(warm.prefix_cache_hit_len, c.hit) << c.name;
    EXPECT_EQ(warm.token_ids, expected.token_ids) << c.name;
    // The reused tokens were not fed again; the last prompt token always is.
    const auto imported = c.hit == c.prompt.size() ? c.hit - 1 : c.hit;
    EXPECT_EQ(warm_graph.fed, cold_graph.fed - imported) << c.name;
    const auto ids = std::vector<std::uint32_t>(c.prompt.begin(), c.prompt.end());
    // The turn released every pin it took on the matched prefix.
    EXPECT_EQ(engine.prefixes.pins(std::span(ids).first(c.hit)), 0u) << c.name;
    // Only newly published pages stay referenced; the request's own references are gone.
    EXPECT_GE(engine.page_references(), references) << c.name;
  }
}

// Tokens accepted from proposals reach the pages like decoded ones: a later prompt that reuses
// the published history gives the tokens of a cold engine.
TEST(DecoderTurnKv, SpeculativeTurnsPublishTheKvOfAcceptedProposals) {
  const std::vector<TokenId> prompt{4, 5, 6, 4, 5, 6, 4, 5};
  TinyEngine engine("tiny-kv");
  // Prompt lookup on a repetitive prompt for 24 tokens; the next line requires that at least one
  // proposal was accepted.
  const auto first = engine.generate(*engine.session, prompt, 24, decode::PromptLookupConfig{2, 3});
  ASSERT_GT(engine.stats.accepted_tokens, 0u);
  const auto next = concat(concat(prompt, first.token_ids), {11});
  const auto warm = engine.generate(*engine.session, next, 6);
  // next is the prompt, the generated ids and one extra token. Everything but that last token
  // hits, so the KV of the accepted tokens was published too.
  EXPECT_EQ(warm.prefix_cache_hit_len, next.size() - 1);
  TinyEngine cold("tiny-kv");
  EXPECT_EQ(warm.token_ids, cold.generate(*cold.session, next, 6).token_ids);
}

// Speculation only for a greedy, unconstrained request whose settings (its own, else the engine's)
// name something the engine loaded; the rest decodes plainly.
TEST(DecoderTurn, SpeculationNeedsAGreedyUnconstrainedRequestAndALoadedProposer) {
  // requested_speculation_loaded is checked for every row. The turn itself runs only for rows
  // without a constraint that pass validation.
  TinyEngine engine("tiny-kv");
  auto greedy = [] {
    GenerateOptions o;
    o.max_new_tokens = 4;
    return o;
  };
  struct Case {
    const char* name;
    GenerateOptions options;
    decode::SpeculativeSettings engine_default;
    bool speculates;
  };
  std::vector<Case> cases;
  auto lookup = greedy();
  lookup.speculative = decode::PromptLookupConfig{2, 3};
  cases.push_back({"prompt lookup", lookup, decode::SpeculativeNone{}, true});
  // With no settings in the request, the engine's default applies.
  cases.push_back({"the engine's default", greedy(), decode::PromptLookupConfig{2, 3}, true});
  cases.push_back({"no settings, no default", greedy(), decode::SpeculativeNone{}, false});
  auto no_tokens = greedy();
  // A lookup of zero tokens proposes nothing and does not count as speculative. Validation also
  // rejects it, so no turn runs for that row.
  no_tokens.speculative = decode::PromptLookupConfig{3, 0};
  cases.push_back({"lookup proposing nothing", no_tokens, decode::SpeculativeNone{}, false});
  auto warm = lookup;
  warm.greedy = false;
  warm.temperature = 0.7f;
  cases.push_back({"temperature 0.7", warm, decode::SpeculativeNone{}, false});
  auto cold = warm;
  // A request with greedy off but temperature 0 still speculates.
  cold.temperature = 0.0f;
  cases.push_back({"temperature 0", cold, decode::SpeculativeNone{}, true});
  auto constrained = lookup;
  // A constraint turns speculation off even with a lookup configured.
  constrained.constraint = decode::GenerateConstraint{decode::GenerateConstraint::Kind::JsonSchema, R"({"type":"integer"})"};
  cases.push_back({"JSON schema constraint", constrained, decode::SpeculativeNone{}, false});
  auto draft = greedy();
  draft.speculative = decode::SpeculativeDraftModel{};
  cases.push_back({"draft model not loaded", draft, decode::SpeculativeNone{}, false});
  // Names a head the engine never loaded, since TinyEngine loads no heads.
  decode::MtpSettings mtp;
  mtp.head_model = "heads/mtp.onnx";
  auto head = greedy();
  head.speculative = mtp;
  cases.push_back({"MTP head not loaded", head, decode::SpeculativeNone{}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = engine.parts(*engine.session);
    parts.default_speculative = c.engine_default;
    EXPECT_EQ(turn::requested_speculation_loaded(parts, c.options), c.speculates);
    // The tiny tokenizer has no vocabulary for a schema; a lookup of no tokens is refused up front.
    if (c.options.constraint || !decode::validate_generation_params(c.options)) continue;
    const auto cycles = engine.stats.cycles;
    GenerateRequest request;
    request.options = c.options;
    request.prompt = PromptTokens{{4, 5, 6, 4, 5, 6, 4, 5}};
    ok(turn::run_request_turn(parts, std::move(request)));
    // A speculative turn raises the cycle count; a plain turn leaves it unchanged.
    EXPECT_EQ(engine.stats.cycles > cycles, c.speculates);
  }
}

// Paths are compared by component without touching the disk. Inner "." components and repeated or
// trailing slashes are ignored. A leading "./" still counts, ".." is not resolved, and a rooted
// path differs from a relative one.
TEST(DecoderTurn, HeadPathsCompareByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"heads/mtp.onnx", "heads/./mtp.onnx", true},
      {"heads//mtp.onnx", "heads/mtp.onnx", true},
      {"/models/heads/", "/models/heads", true},
      {"./heads/mtp.onnx", "heads/mtp.onnx", false},
      {"heads/../heads/mtp.onnx", "heads/mtp.onnx", false},
      {"/heads/mtp.onnx", "heads/mtp.onnx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(turn::paths_refer_to_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(DecoderTurnKv, FixedLoopStatesNeverReusePages) {
  const std::vector<TokenId> prompt{2, 5, 7, 1, 9, 4};
  TinyEngine engine("tiny-kv");
  engine.fixed_state = true;
  const auto first = engine.generate(*engine.session, prompt, 4);
  const auto second = engine.generate(*engine.session, prompt, 4);
  EXPECT_EQ(second.prefix_cache_hit_len, 0u);
  EXPECT_EQ(second.token_ids, first.token_ids);
}

TEST(DecoderTurnKv, PublishingPagesChecksTheSequence) {
  TinyEngine engine("tiny-kv");
  const auto seq = engine.cache->create_sequence();
  ok(engine.cache->append_tokens(seq, 5));  // two pages of four
  // Eight tokens fill exactly the two pages held, so this list can be published.
  const std::vector<TokenId> covered{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<TokenId> longer{1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto error = [](std::expected<void, EngineError> r) { return r ? std::string() : r.error().to_string(); };
  // An unknown sequence id is refused before any page is taken.
  EXPECT_EQ(error(turn::publish_prefix_pages(*engine.cache, engine.prefixes, 99, covered)), "sequence 99 not found");
  // Nine tokens need three pages, one more than the sequence holds, so the publication is refused.
  EXPECT_EQ(error(turn::publish_prefix_pages(*engine.cache, engine.prefixes, seq, longer)),
            fmt::format("What: cannot collect 3 KV page(s) covering 9 token(s) for sequence {}; it holds only 2. Why: "
                        "the sequence was not mirrored to that length, so publishing it would claim KV that was never "
                        "written. Fix: publish only the mirrored prefix, or raise the KV page budget so mirroring can "
                        "keep up.",
                        seq));
  ok(turn::publish_prefix_pages(*engine.cache, engine.prefixes, seq, covered));
  // References after the first publication; publishing the same list again must leave this count
  // unchanged.
  const auto references = engine.page_references();
  // Publishing a covered list again takes no further references.
  ok(turn::publish_prefix_pages(*engine.cache, engine.prefixes, seq, covered));
  EXPECT_EQ(engine.page_references(), references);
  EXPECT_EQ(engine.prefixes.peek(std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}).matched, 8u);
}

// A local tiered connector with 64 hot pages and a 4 MiB byte limit; a failed creation throws.
std::shared_ptr<kv::KvConnector> local_connector() {
  kv::LocalTieredConfig config;
  config.hot_pages = 64;
  config.max_bytes = 1 << 22;
  auto built = kv::LocalTiered::create(config);
  if (!built) throw std::runtime_error("LocalTiered");
  return *built;
}

// Each engine gets its own bridge, but bridges over one shared connector see the same stored
// chunks. That is how the importer below receives the exporter's KV.
std::unique_ptr<connector_bridge::ConnectorBridge> bridge_over(std::shared_ptr<kv::KvConnector> connector) {
  return std::make_unique<connector_bridge::ConnectorBridge>(ok(connector_bridge::ConnectorBridge::create(
      std::move(connector), "tiny-kv", "tenant", 4, {0, 2}, 0, 1.0)));
}

TEST(DecoderTurnKv, ConnectorRoundTripIntoAFreshEngine) {
  const std::vector<TokenId> prompt{2, 5, 7, 1, 9, 4, 3, 8, 6, 1};
  auto connector = local_connector();
  TinyEngine exporter("tiny-kv");
  // Both exporter and importer use the runner path, so the two engines decode the same way.
  exporter.use_runner();
  exporter.connector = bridge_over(connector);
  const auto exported = exporter.generate(*exporter.session, prompt, 6);
  EXPECT_EQ(exported.prefix_cache_hit_len, 0u);
  // 15 tokens hold KV after the turn: three full chunks of four.
  EXPECT_EQ(exporter.connector->counters().chunks_stored, 3u);

  // A fresh engine remembers no prompts; the connector supplies the first eight prompt tokens.
  TinyEngine importer("tiny-kv");
  importer.use_runner();
  importer.connector = bridge_over(connector);
  const auto imported = importer.generate(*importer.session, prompt, 6);
  // Eight tokens are two whole chunks of four out of the ten-token prompt, and the imported run
  // must give the exporter's ids.
  EXPECT_EQ(imported.prefix_cache_hit_len, 8u);
  EXPECT_EQ(imported.token_ids, exported.token_ids);
  EXPECT_EQ(importer.connector->counters().imported_tokens, 8u);

  // Without a connector configuration the bridge is left alone.
  TinyEngine unconfigured("tiny-kv");
  unconfigured.use_runner();
  unconfigured.connector = bridge_over(connector);
  auto parts = unconfigured.parts(*unconfigured.session);
  // The bridge is attached, but with connector_configured false it imports nothing, and the turn
  // gets no hit.
  parts.connector_configured = false;
  GenerateRequest request;
  request.options.max_new_tokens = 6;
  request.prompt = PromptTokens{prompt};
  const auto plain = ok(turn::run_request_turn(parts, std::move(request)));
  EXPECT_EQ(plain.prefix_cache_hit_len, 0u);
  EXPECT_EQ(plain.token_ids, exported.token_ids);
  EXPECT_EQ(unconfigured.connector->counters().imported_tokens, 0u);
}

// On the runner path nothing is published, yet the repeated prompt hits in full, so the hit comes
// from the recorded prompts.
TEST(DecoderTurnKv, RunnerTurnsKeepRecordingPrompts) {
  const std::vector<TokenId> prompt{2, 5, 7, 1, 9};
  TinyEngine engine("tiny-kv");
  engine.use_runner();
  const auto first = engine.generate(*engine.session, prompt, 4);
  const auto second = engine.generate(*engine.session, prompt, 4);
  EXPECT_EQ(second.prefix_cache_hit_len, prompt.size());
  EXPECT_EQ(second.token_ids, first.token_ids);
  // matched 0 confirms the prefix cache holds nothing for this prompt.
  EXPECT_EQ(engine.prefixes.peek(std::vector<std::uint32_t>(prompt.begin(), prompt.end())).matched, 0u);
}

// Decides whether a decoder copies its KV into pages. The generic step mirrors when it has KV. A
// past-present path mirrors only with a sliding window set or with loop state beside its KV.
TEST(DecoderTurnKv, MirroringFollowsTheDecodePath) {
  core::DecoderPorts kv;
  kv.kv_pairs = {{"past.0.key", "present.0.key"}, {"past.0.value", "present.0.value"}};
  core::DecoderPorts with_state = kv;
  with_state.state_pairs = {{"state_in", "state_out"}};
  using PP = core::DecodePath::PastPresent;
  struct Case {
    const char* name;
    core::DecodePath path;
    const core::DecoderPorts* ports;
    bool mirrors;
  };
  const core::DecoderPorts none;
  const Case cases[] = {
      {"generic with KV", {core::DecodePath::Generic{}}, &kv, true},
      {"generic without KV", {core::DecodePath::Generic{}}, &none, false},
      {"rebinding", {PP{}}, &kv, false},
      {"shared buffer", {PP{128, std::nullopt, std::nullopt, true}}, &kv, false},
      {"sliding window", {PP{std::nullopt, 64, std::nullopt, false}}, &kv, true},
      {"loop state beside KV", {PP{}}, &with_state, true},
  };
  for (const auto& c : cases) EXPECT_EQ(load::decoder_mirrors_kv(c.path, *c.ports), c.mirrors) << c.name;
}


// A decoder stored as decoder.onnx.textproto loads and decodes like its binary form.
TEST(EngineLoad, TextFormatDecoderGeneratesLikeItsBinaryForm) {
  // Both engines get the same five-token prompt and a six-token limit; the text-form fixture must
  // give the same six ids.
  GenerateRequest request;
  request.options.max_new_tokens = 6;
  request.prompt = PromptTokens{{2, 5, 7, 1, 9}};
  auto binary = ok(Engine::load(fixture("tiny-kv"), EngineConfig{}));
  auto text = ok(Engine::load(fixture("tiny-kv-text"), EngineConfig{}));
  const auto want = ok(binary.generate(request));
  const auto got = ok(text.generate(request));
  EXPECT_EQ(got.token_ids, want.token_ids);
  EXPECT_EQ(got.token_ids.size(), 6u);
}

// An engine dropped on its thread hands the heap pages that thread freed back to the system, as
// the load does: blocks freed there after the load stay resident until the engine goes.
TEST(EngineLoad, DroppingAnEngineReleasesTheFreedHeapOfItsThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the heap this releases";
#else
  // The freed blocks are made on the engine's own thread after the load. before_drop shows some of
  // their pages are resident while the engine lives.
  std::unique_ptr<vantro::test::FreedHeapBlocks> freed;
  std::size_t before_drop = 0;
  // Load, use and drop all happen on one thread, joined before the checks, since the release
  // concerns the heap of the thread that drops the engine.
  std::thread([&] {
    auto engine = ok(Engine::load(fixture("tiny-kv"), EngineConfig{}));
    freed = std::make_unique<vantro::test::FreedHeapBlocks>(128);
    before_drop = freed->resident_pages();
    { Engine dropped = std::move(engine); }
  }).join();
  EXPECT_GT(before_drop, 0u);
  EXPECT_EQ(freed->resident_pages(), 0u);
#endif
}

// The single-model road reads tokenizer.json like the package road: trailing white space is fine,
// a second document is a tokenizer error.
TEST(EngineLoad, TokenizerFileIsReadWhole) {
  // Each row copies the fixture afresh, appends its tail to tokenizer.json and loads the copy.
  const fs::path dir = fs::path(::testing::TempDir()) / "engine-load-tokenizer";
  const struct {
    const char* name;
    const char* tail;
    std::string error;  // prefix; empty: loads
  } cases[] = {
      {"trailing newline", "\n", ""},
      {"second document", " {}", "Failed to load tokenizer: Tokenizer error: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::copy(fixture("tiny-kv"), dir, fs::copy_options::recursive);
    // Appending keeps the original document whole and adds the tail after it.
    std::ofstream(dir / "tokenizer.json", std::ios::app) << c.tail;
    auto engine = Engine::load(dir, EngineConfig{});
    if (c.error.empty()) {
      EXPECT_TRUE(engine) << c.name << ": " << engine.error().to_string();
    } else {
      ASSERT_FALSE(engine) << c.name;
      // Only the prefix is fixed; the tokenizer's parse detail follows it.
      EXPECT_TRUE(engine.error().to_string().starts_with(c.error)) << c.name << ": " << engine.error().to_string();
    }
  }
  fs::remove_all(dir);
}

// A tokenizer.json that reads but holds no token at all (every text would encode to no ids) is
// refused where the engine loads it, naming the file: beside genai_config.json, in a package of
// one decoder, and in a workflow package.
TEST(EngineLoad, ATokenizerWithoutTokensIsRefusedNamingItsFile) {
  // Parses as a tokenizer but has an empty BPE vocabulary and no added tokens.
  const char* const empty = R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
    "model": {"type": "BPE", "vocab": {}, "merges": []}})";
  for (const char* name : {"tiny-kv", "tiny-kv-package", "workflow-package"}) {
    const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("engine-load-no-tokens-{}", name);
    fs::remove_all(dir);
    fs::copy(fixture(name), dir, fs::copy_options::recursive);
    // The empty tokenizer replaces the fixture's own in each of the three load roads.
    std::ofstream(dir / "tokenizer.json", std::ios::trunc) << empty;
    auto engine = Engine::load(dir, EngineConfig{});
    ASSERT_FALSE(engine) << name;
    // The text must name the full path of the file in the temporary copy.
    EXPECT_EQ(engine.error().to_string(),
              fmt::format("Failed to load tokenizer: Tokenizer error: {} has no tokens: its model vocabulary and its "
                          "added tokens are both empty, so every text would encode to no ids; use the tokenizer.json "
                          "that came with the model",
                          (dir / "tokenizer.json").string()))
        << name;
    fs::remove_all(dir);
  }
}

// The stream of a byte-level model whose tokens split characters (tests/fixtures/tiny_models.py,
// tiny-bytes): a character comes whole with its last byte token, also after lead bytes that form
// none; each piece is whole characters and the pieces join to the result's text, wherever the
// stream stops (inside a character included).
TEST(DecoderTurn, StreamedPiecesOfByteTokensJoinToTheText) {
  auto engine = ok(Engine::load(fixture("tiny-bytes"), EngineConfig{}));
  const std::string bad = "\xEF\xBF\xBD";
  std::string want;
  for (int i = 0; i < 7; ++i) want += bad;
  want += "你x";
  for (int i = 0; i < 7; ++i) want += bad;
  want += "你x\U0001F600";
  // Every limit from 1 to 28 is tried, so each run ends one token later than the last.
  for (std::uint64_t max_new = 1; max_new <= 28; ++max_new) {
    SCOPED_TRACE(fmt::format("max_new_tokens {}", max_new));
    std::vector<std::string> pieces;
    auto result = engine.generate_stream(test_requests::token_request({87}, max_new),
                                         [&](const StreamEvent& e) -> std::expected<void, EngineError> {
                                           pieces.emplace_back(e.text);
                                           return {};
                                         });
    ASSERT_TRUE(result) << result.error().to_string();
    // One event per token: a token that completes no character still yields an event, with empty
    // text.
    ASSERT_EQ(pieces.size(), result->token_ids.size());
    std::string all;
    for (const auto& piece : pieces) {
      EXPECT_TRUE(utf8::is_valid(piece)) << piece;
      all += piece;
    }
    EXPECT_EQ(all, result->text);
    // From 27 new tokens on, the run is complete and ends on the end-of-sequence token.
    if (max_new >= 27) {
      EXPECT_EQ(result->text, want);
      EXPECT_EQ(result->finish_reason, FinishReason{FinishReason::Kind::EosToken});
    }
  }
}

// A stop text completed inside a run of byte-fallback tokens (tests/fixtures/tiny_models.py,
// tiny-byte-fallback: "a", U+1F600 in four byte tokens, "b", then U+1F600 twenty times) ends the
// request at that token, on the plain road and when prompt lookup commits the run's bytes several
// at a time: the text is the decode of the ids, and the stream holds the run until the stop ends it.
TEST(DecoderTurn, AStopTextInsideAByteRunEndsTheRequestAtItsToken) {
  auto engine = ok(Engine::load(fixture("tiny-byte-fallback"), EngineConfig{}));
  const std::string grin = "\U0001F600";
  // The four byte tokens of the grin in order; a and b are the fixture's ids for those two
  // letters.
  const std::vector<TokenId> grin_ids{3 + 0xF0, 3 + 0x9F, 3 + 0x98, 3 + 0x80};
  const TokenId a = 260, b = 261;
  const struct {
    const char* what;
    std::vector<TokenId> prompt;  // n tokens: the script from position n - 1
    std::string stop;
    std::vector<TokenId> ids;
    std::vector<std::string> pieces;
  } cases[] = {
      // Prompt lookup proposes the four bytes after "b" <0xF0>: the stop comes at the third of them.
      {"the first of twenty", {b, grin_ids[0], grin_ids[1], grin_ids[2], grin_ids[3], grin_ids[0], b}, grin, grin_ids,
       {"", "", "", grin}},
      {"a word, then the run", {a}, "a" + grin, {a, grin_ids[0], grin_ids[1], grin_ids[2], grin_ids[3]},
       {"a", "", "", "", grin}},
  };
  // Each case runs plainly and with prompt lookup of a two-token match proposing up to four
  // tokens.
  const std::optional<decode::SpeculativeSettings> modes[] = {std::nullopt, decode::PromptLookupConfig{2, 4}};
  for (const auto& c : cases) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, mode ? "prompt lookup" : "plain"));
      auto request = test_requests::token_request(c.prompt, 100);
      // "zz" is listed first, so a finish on index 1 shows the case's own stop text ended the run.
      request.options.stop = {decode::StopSequence::text("zz"), decode::StopSequence::text(c.stop)};
      request.options.speculative = mode;
      std::vector<std::string> pieces;
      auto result = engine.generate_stream(std::move(request), [&](const StreamEvent& e) -> std::expected<void, EngineError> {
        pieces.emplace_back(e.text);
        return {};
      });
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->token_ids, c.ids);
      EXPECT_EQ(result->finish_reason, FinishReason::stop_sequence(1));
      // The text is the decode of the ids: the first piece followed by the grin.
      EXPECT_EQ(result->text, c.pieces.front() + grin);
      // Byte tokens before the last stream as empty pieces; the grin arrives whole with the token
      // that completes it.
      EXPECT_EQ(pieces, c.pieces);
    }
  }
}

// A model package chooses the variant built for the session's first execution provider (CPU here),
// else the first variant that names no provider; "gpu" holds another decoder than "cpu".
TEST(EngineLoad, AModelPackageLoadsTheVariantOfThePreferredProvider) {
  const fs::path root = fs::path(::testing::TempDir()) / "engine-load-variants";
  // Writes one manifest variant entry: its directory, its "ep" when one is given, and a model.onnx
  // executor.
  auto variant = [](const char* name, std::optional<const char*> ep) {
    return std::string("\"") + name + "\": {\"variant_directory\": \"" + name + "\", " +
           (ep ? std::string("\"ep\": \"") + *ep + "\", " : std::string()) +
           "\"executor_info\": {\"ort\": {\"model_file\": \"model.onnx\"}}}";
  };
  // The package holds the no-KV fixture as "gpu" and the KV fixture as "cpu", so the generated ids
  // tell which variant loaded.
  auto write_package = [&](const std::string& variants) {
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(fixture("tiny-nokv"), root / "gpu", fs::copy_options::recursive);
    fs::copy(fixture("tiny-kv"), root / "cpu", fs::copy_options::recursive);
    std::ofstream(root / "manifest.json") << R"({"schema_version": "1.0", "components": {"model": )"
                                          << R"({"component_name": "model", "variants": {)" << variants << "}}}}";
  };
  GenerateRequest request = test_requests::token_request({2, 3}, 8);
  const auto cpu = ok(ok(Engine::load(fixture("tiny-kv"), EngineConfig{})).generate(request)).token_ids;
  const auto gpu = ok(ok(Engine::load(fixture("tiny-nokv"), EngineConfig{})).generate(request)).token_ids;
  // The ids must differ, or the rows could not tell the variants apart.
  ASSERT_NE(cpu, gpu);
  // "cpuexecutionprovider" in lower case still matches CPU. A variant naming CPU wins over an
  // earlier one naming none. With only a variant naming another provider, the load is refused and
  // the variants found are listed.
  const struct {
    const char* name;
    std::string variants;
    std::optional<std::vector<TokenId>> want;  // none: refused
  } cases[] = {
      {"named provider", variant("gpu", "CUDAExecutionProvider") + ", " + variant("cpu", "cpuexecutionprovider"), cpu},
      {"only a variant naming none", variant("cpu", std::nullopt), cpu},
      {"another provider, then none", variant("gpu", "CUDAExecutionProvider") + ", " + variant("cpu", std::nullopt),
       cpu},
      {"the named provider before one naming none", variant("gpu", std::nullopt) + ", " +
                                                        variant("cpu", "CPUExecutionProvider"), cpu},
      {"only another provider", variant("gpu", "CUDAExecutionProvider"), std::nullopt},
  };
  for (const auto& c : cases) {
    write_package(c.variants);
    auto engine = Engine::load(root, EngineConfig{});
    if (c.want) {
      ASSERT_TRUE(engine) << c.name << ": " << engine.error().to_string();
      EXPECT_EQ(ok(engine->generate(request)).token_ids, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(engine) << c.name;
    EXPECT_EQ(engine.error().to_string(),
              "Failed to resolve model directory: Invalid argument: no variant in component 'model' matches execution "
              "provider 'CPUExecutionProvider'; the variants of component 'model' in " +
                  (root / "manifest.json").string() +
                  " are 'gpu' (CUDAExecutionProvider): add one whose \"ep\" is \"CPUExecutionProvider\", or one "
                  "without \"ep\"")
        << c.name;
  }
  fs::remove_all(root);
}

// A genai_config.json directory that cannot load reports its own cause, naming the file or key;
// the missing-workflow refusal is kept for metadata that truly has none.
TEST(EngineLoad, LoadFailuresReportTheirOwnCause) {
  const fs::path dir = fs::path(::testing::TempDir()) / "engine-load-causes";
  // Returns a change that rewrites the first value of key in genai_config.json. The old value runs
  // up to the next comma, newline or closing brace, and the new text goes in as written.
  const auto genai = [&](std::string key, std::string value) {
    // key and value are copied into the closure because the change runs after genai returns; dir
    // is captured by reference and outlives the loop.
    return [&dir, key, value] {
      std::ifstream in(dir / "genai_config.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      const std::regex entry("\"" + key + "\": [^,\n}]+");
      std::ofstream(dir / "genai_config.json", std::ios::trunc)
          << std::regex_replace(text, entry, "\"" + key + "\": " + value, std::regex_constants::format_first_only);
    };
  };
  // Returns a change that overwrites one file with fixed text.
  const auto write = [&](const char* name, std::string text) {
    return [&dir, name, text] { std::ofstream(dir / name, std::ios::trunc) << text; };
  };
  // Each row starts from a fresh copy of tiny-kv, applies one change and expects a failed load
  // whose text contains its cause. The f32 row replaces do_sample's value with false followed by
  // an extra temperature key.
  const struct Case {
    const char* what;
    std::function<void()> change;
    std::string cause;  // a part of the error text
  } cases[] = {
      {"no decoder graph", [&] { fs::remove(dir / "model.onnx"); }, "no .onnx model found in " + dir.string()},
      {"no tokenizer", [&] { fs::remove(dir / "tokenizer.json"); }, "tokenizer.json not found in " + dir.string()},
      {"empty decoder graph", write("model.onnx", ""),
       "Failed to read decoder graph I/O for KV geometry: ONNX model " + (dir / "model.onnx").string() +
           " has no graph (the file is empty)"},
      {"genai_config.json not JSON", write("genai_config.json", "{\"model\": "),
       "failed to parse genai_config.json: EOF while parsing a value at line 1 column 10"},
      {"byte-order mark", write("genai_config.json", "\xEF\xBB\xBF{}"),
       "failed to parse genai_config.json: " + (dir / "genai_config.json").string() +
           " starts with a UTF-8 byte-order mark; save the file as UTF-8 without a byte-order mark"},
      {"tokenizer byte-order mark",
       [&] {
         std::ifstream in(dir / "tokenizer.json");
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         in.close();
         std::ofstream(dir / "tokenizer.json", std::ios::trunc) << "\xEF\xBB\xBF" << text;
       },
       "Failed to load tokenizer: Tokenizer error: " + (dir / "tokenizer.json").string() +
           " starts with a UTF-8 byte-order mark"},
      {"layer count as text", genai("num_hidden_layers", "\"4\""), "model.decoder.num_hidden_layers: invalid type"},
      {"negative head size", genai("head_size", "-16"), "model.decoder.head_size: invalid value: integer `-16`"},
      {"end id as text", genai("eos_token_id", "\"</s>\""), "model.eos_token_id: "},
      {"fractional max_length", genai("max_length", "1.5"), "search.max_length: invalid type: floating point `1.5`"},
      {"f32 beyond range", genai("do_sample", "false, \"temperature\": 1e39"),
       "search.temperature: invalid value: floating point `1e+39`, expected f32"},
      {"context_length 0", genai("context_length", "0"), "model.context_length is 0"},
      {"max_length 0", genai("max_length", "0"), "search.max_length is 0"},
      {"manifest reference escaping the package",
       write("manifest.json", R"({"schema_version": "1.0", "components": {"model": {"component_name": "model", )"
                              R"("variants": {"cpu": {"variant_directory": "../elsewhere", "ep": "CPUExecutionProvider", )"
                              R"("executor_info": {"ort": {"model_file": "model.onnx"}}}}}}})"),
       "Failed to resolve model directory: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::copy(fixture("tiny-kv"), dir, fs::copy_options::recursive);
    c.change();
    auto engine = Engine::load(dir, EngineConfig{});
    ASSERT_FALSE(engine) << c.what;
    const auto text = engine.error().to_string();
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.what << ": " << text;
    // No failure may point at migrate_model_io or at decode_backend; each error must state its own
    // cause.
    EXPECT_EQ(text.find("migrate_model_io"), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(text.find("decode_backend"), std::string::npos) << c.what << ": " << text;
  }
  fs::remove_all(dir);
}

// A tokenizer that cannot encode a word (its unknown-word token is not in its vocabulary) fails
// `tokenize` with the text of the engine's kind, naming the tokenizer file to check.
TEST(EngineLoad, TokenizeFailuresNameTheTokenizerOfTheEnginesKind) {
  // Only the fixture and the phrase naming whose tokenizer failed differ between the two kinds of
  // engine.
  const struct Case {
    const char* fixture;
    const char* which;
  } cases[] = {
      {"tiny-kv", "the model's tokenizer"},
      {"workflow-package", "the pipeline's tokenizer"},
  };
  for (const auto& c : cases) {
    const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("engine-tokenize-{}", c.fixture);
    fs::remove_all(dir);
    fs::copy(fixture(c.fixture), dir, fs::copy_options::recursive);
    std::ifstream in(dir / "tokenizer.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Points unk_token at a word the vocabulary lacks, so the load succeeds but any unknown word
    // fails to encode.
    std::ofstream(dir / "tokenizer.json", std::ios::trunc)
        << std::regex_replace(text, std::regex("\"unk_token\": \"[^\"]*\""), "\"unk_token\": \"absent\"");
    auto engine = Engine::load(dir, EngineConfig{});
    ASSERT_TRUE(engine) << c.fixture << ": " << engine.error().to_string();
    // The engine loaded; only tokenizing an unknown word fails.
    auto ids = engine->tokenize("no-such-word");
    ASSERT_FALSE(ids) << c.fixture;
    EXPECT_EQ(ids.error().to_string(),
              fmt::format("failed to tokenize input text with {}: Tokenizer error: WordLevel error: Missing [UNK] token from the "
                          "vocabulary; verify the model directory contains a valid tokenizer.json",
                          c.which))
        << c.fixture;
    fs::remove_all(dir);
  }
}

// A decoder file that is no model, or only the start of one, ends the load before any runtime
// session, naming the file and why.
TEST(EngineLoad, AnUnreadableDecoderGraphIsRefusedBeforeTheSession) {
  const fs::path dir = fs::path(::testing::TempDir()) / "engine-load-unreadable";
  const auto graph = dir / "model.onnx";
  for (const bool truncated : {false, true}) {
    fs::remove_all(dir);
    fs::copy(fixture("tiny-kv"), dir, fs::copy_options::recursive);
    if (truncated) {
      // Halving the file leaves only the start of a valid model; the other case replaces it with
      // plain text. Both must fail while the graph is read, before any session exists.
      fs::resize_file(graph, fs::file_size(graph) / 2);
    } else {
      std::ofstream(graph, std::ios::trunc) << "not a model";
    }
    auto engine = Engine::load(dir, EngineConfig{});
    ASSERT_FALSE(engine) << truncated;
    // The prefix names the graph's path; the reader's reason follows it.
    EXPECT_TRUE(engine.error().to_string().starts_with("Failed to read decoder graph I/O for KV geometry: " +
                                                       graph.string() + ": "))
        << engine.error().to_string();
  }
  fs::remove_all(dir);
}

// The directory's tokenizer_config.json names the fill-in-the-middle sentinels the engine keeps; a
// file that is no JSON ends the load naming it.
TEST(EngineLoad, FillInTheMiddleSentinelsComeFromTokenizerConfig) {
  // load_engine_state fills an EngineState directly, so the sentinels it keeps can be read back.
  const fs::path dir = fs::path(::testing::TempDir()) / "engine-load-fim";
  const auto config = dir / "tokenizer_config.json";
  // Sentinels come from added_tokens_decoder contents or from additional_special_tokens. The short
  // list, given as prefix, suffix, middle, is stored as prefix, middle, suffix.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<values::FimSentinels> want;
    std::string error;  // non-empty: the load fails with this text
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"no sentinels", R"({"eos_token": "<eos>"})", std::nullopt, ""},
      {"named sentinels",
       R"({"added_tokens_decoder": {"5": {"content": "<|fim_prefix|>"}, "6": {"content": "<|fim_middle|>"},
          "7": {"content": "<|fim_suffix|>"}}})",
       values::FimSentinels{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", 0}, ""},
      {"short sentinels", R"({"additional_special_tokens": ["<PRE>", "<SUF>", "<MID>"]})",
       values::FimSentinels{"<PRE>", "<MID>", "<SUF>", 0}, ""},
      {"not JSON", "{\"eos_token\": ", std::nullopt, "invalid JSON in " + config.string() + ": "},  // read with the tokenizer
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::copy(fixture("tiny-kv"), dir, fs::copy_options::recursive);
    // A row without text writes no file into the copy.
    if (c.text) std::ofstream(config) << *c.text;
    auto state = std::make_unique<EngineState>();
    auto loaded = load_engine_state(*state, dir, EngineConfig{});
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos) << c.name << ": " << loaded.error().to_string();
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(state->fim_sentinels, c.want) << c.name;
  }
  // A directory in the file's place is no file.
  fs::remove_all(dir);
  fs::copy(fixture("tiny-kv"), dir, fs::copy_options::recursive);
  // A directory at the config path is treated like no file: the load succeeds and keeps no
  // sentinels.
  fs::create_directory(config);
  auto state = std::make_unique<EngineState>();
  EXPECT_TRUE(load_engine_state(*state, dir, EngineConfig{}));
  EXPECT_EQ(state->fim_sentinels, std::nullopt);
  fs::remove_all(dir);
}

TEST(EngineLoadKv, TheLoadReportsItsMemoryPlanAndBuildsTheConnector) {
  // Captures diagnostic events for as long as scope lives, so the load's memory plan event can be
  // inspected.
  auto events = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scope(events);
  EngineConfig config;
  config.kv_connector = KvConnectorConfig{};
  config.kv_connector->shared_domain = "tenant";
  config.kv_connector->chunk_size = 4;
  config.kv_connector->hot_pages = 64;
  config.kv_connector->max_bytes = 1 << 20;
  auto engine = ok(Engine::load(fixture("tiny-kv"), config));
  // The load emits the plan event exactly once, with scope as its first field.
  const auto plans = events->matching("memory strategy plan before applying memory policy");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].fields.at(0).name, "scope");
  EXPECT_EQ(plans[0].fields.at(0).value, "single_model_ort");
  GenerateRequest request;
  request.options.max_new_tokens = 4;
  request.prompt = PromptTokens{{2, 5, 7, 1, 9, 4, 3, 8, 6, 1}};
  const auto first = ok(engine.generate(request));
  const auto again = ok(engine.generate(request));
  EXPECT_EQ(again.token_ids, first.token_ids);
  // The repeated request hits all ten prompt tokens and gives the same ids.
  EXPECT_EQ(again.prefix_cache_hit_len, 10u);

  // An empty shared domain is refused at load time.
  config.kv_connector->shared_domain = "";
  auto refused = Engine::load(fixture("tiny-kv"), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
            "tenancy/reuse domain");
}

}  // namespace
}  // namespace vantro::engine
