// The bare decoder's authored workflow and the re-authoring of a generation loop.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/metadata.hpp"

namespace vantro::metadata {
namespace {

using Kind = DecoderAuthoringError::Kind;
using Names = std::vector<std::string>;

// Two layers with each layer's key listed before its value, and inputs and outputs in matching
// order; RefusalOrder edits this baseline to break one rule at a time.
DecoderAbi two_layer_kv() {
  DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.logits_output = "logits";
  abi.kv_inputs = Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                        "past_key_values.1.value"};
  abi.kv_outputs = Names{"present.0.key", "present.0.value", "present.1.key", "present.1.value"};
  return abi;
}

// The smallest ABI that authors: a token input and a logits output, with no mask and no state.
DecoderAbi no_kv() {
  DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  return abi;
}

// Authors against "model.onnx"; on failure it records a test failure with the error text and
// returns an empty workflow so the caller can keep going.
WorkflowSpecWire author_ok(const DecoderAbi& abi, const DecoderAuthoringContext& ctx = {}) {
  auto r = author_decoder_workflow(abi, "model.onnx", ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : WorkflowSpecWire{};
}

TEST(DecoderWorkflow, TwoLayerKvGoldenDocument) {
  DecoderAuthoringContext ctx;
  ctx.max_length = 128;
  // max_length 128 is the only context setting, and the golden fixture reflects it.
  auto json = write_metadata_json(author_ok(two_layer_kv(), ctx));
  ASSERT_TRUE(json.has_value()) << json.error();
  const std::string golden = metadata_test::fixture("authored/two_layer_kv.json");
  // Guards against a missing or empty fixture, so the comparison below cannot pass or fail against
  // nothing.
  ASSERT_FALSE(golden.empty());
  // The fixture ends with a newline that the written JSON lacks.
  EXPECT_EQ(*json + "\n", golden);
  // The document reads back into the same record.
  auto back = document::read_json<WorkflowSpecWire>(*json);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Comparing against a second, fresh authoring also checks that authoring the same input twice
  // gives equal records.
  EXPECT_EQ(*back, author_ok(two_layer_kv(), ctx));
}

TEST(DecoderWorkflow, RefusalOrder) {
  struct Case {
    const char* name;
    void (*edit)(DecoderAbi&);
    Kind kind;
    std::string text;
  };
  // Each case may break several rules at once, and the expected kind shows which check runs first;
  // an empty text means only the kind is checked.
  const Case cases[] = {
      {"nothing drives and no logits", [](DecoderAbi& a) { a.token_input.reset(); a.logits_output.reset(); },
       Kind::NoSequenceInput,
       "this decoder names neither a token input nor an inputs_embeds input, so no workflow could say what drives "
       "its generation loop"},
      {"embeds driven without logits",
       [](DecoderAbi& a) {
         // Embeds drive the loop and logits are missing: the logits check fires before the
         // InputsEmbedsDriven refusal.
         a.sequence_source = SequenceInputKind::InputsEmbeds;
         a.inputs_embeds_input = "inputs_embeds";
         a.logits_output.reset();
       },
       Kind::NoLogitsOutput, "this decoder names no logits output, so no workflow could say what its token policy scores"},
      {"embeds driven", [](DecoderAbi& a) { a.sequence_source = SequenceInputKind::InputsEmbeds; a.inputs_embeds_input = "e"; },
       Kind::InputsEmbedsDriven, ""},
      {"either without token input", [](DecoderAbi& a) { a.token_input.reset(); a.inputs_embeds_input = "e"; },
       Kind::InputsEmbedsDriven, ""},
      {"kv counts before cross counts",
       [](DecoderAbi& a) { a.kv_outputs->pop_back(); a.cross_kv_inputs = Names{"x"}; },
       Kind::StatePortCountMismatch,
       "this decoder declares 4 'kv' state inputs and 3 outputs; they pair positionally, so the counts must match"},
      {"cross outputs without inputs", [](DecoderAbi& a) { a.cross_kv_outputs = Names{"x", "y"}; },
       Kind::StatePortCountMismatch,
       "this decoder declares 0 'cross_kv' state inputs and 2 outputs; they pair positionally, so the counts must "
       "match"},
      {"static cache lengths",
       [](DecoderAbi& a) {
         a.kv_outputs->pop_back();  // not paired with a static cache
         // Static cache inputs count keys plus values, 2 + 3 = 5, and outputs 2 + 2 = 4. This
         // mismatch is reported although the kv lists are also unequal at 4 and 3.
         a.static_cache = StaticCacheIoSpec{"wi", "kvl", {"k0", "k1"}, {"v0", "v1", "v2"}, {"ko0", "ko1"}, {"vo0", "vo1"}};
       },
       Kind::StatePortCountMismatch,
       "this decoder declares 5 'static_cache' state inputs and 4 outputs; they pair positionally, so the counts "
       "must match"},
      {"keys and values not interleaved",
       [](DecoderAbi& a) {
         // Keys are grouped before values, so index 1 in both lists is layer 1's key, and the
         // message names pair 1.
         a.kv_inputs = Names{"past_key_values.0.key", "past_key_values.1.key", "past_key_values.0.value",
                             "past_key_values.1.value"};
         a.kv_outputs = Names{"present.0.key", "present.1.key", "present.0.value", "present.1.value"};
       },
       Kind::KvPortsNotInterleaved,
       "this decoder's 'kv' state ports do not pair as interleaved key/value tensors: pair 1 joins input "
       "'past_key_values.1.key' with output 'present.1.key'; list each layer's key and then its value, inputs and "
       "outputs in the same order"},
      {"outputs in another order",
       [](DecoderAbi& a) { std::swap((*a.kv_outputs)[2], (*a.kv_outputs)[0]); },
       Kind::KvPortsNotInterleaved, ""},
  };
  for (const auto& c : cases) {
    DecoderAbi abi = two_layer_kv();
    c.edit(abi);
    auto r = author_decoder_workflow(abi, "model.onnx", {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
  // Names outside the known KV prefixes pair by position.
  DecoderAbi plain = two_layer_kv();
  plain.kv_inputs = Names{"a", "b"};
  plain.kv_outputs = Names{"c", "d"};
  // Two inputs and two outputs with unrecognised names are accepted without any key/value check.
  EXPECT_TRUE(author_decoder_workflow(plain, "m.onnx", {}).has_value());
}

TEST(DecoderWorkflow, NoKvDecoderHasNoServingBlock) {
  // Without KV the workflow has no serving block; the last assertion contrasts this with the
  // two-layer ABI.
  WorkflowSpecWire w = author_ok(no_kv());
  EXPECT_FALSE(w.serving.has_value());
  Names cells;
  // The cell names are collected in the state map's iteration order, hence the alphabetical
  // expectation.
  for (const auto& [name, cell] : w.state) cells.push_back(name);
  EXPECT_EQ(cells, (Names{"accepted_len", "active", "done", "sequence"}));
  const auto& loop = std::get<LoopStep>(w.steps.at(0));
  Names carried;
  // Each carried entry pairs a cell with the value it takes next iteration; the carried order
  // differs from the cell order, and sequence is fed by step.token.
  for (const auto& c : loop.carried) carried.push_back(c.cell + "->" + c.next);
  EXPECT_EQ(carried, (Names{"active->body.active", "done->body.done", "accepted_len->body.accepted_len",
                            "sequence->step.token"}));
  ASSERT_EQ(loop.steps.size(), 3u);
  const auto& emit = std::get<EmitStep>(loop.steps[2]);
  EXPECT_EQ(emit.mode, WorkflowEmitMode::Append);
  EXPECT_EQ(emit.output, "tokens");
  EXPECT_EQ(emit.value, "step.token");
  // Each step's token is appended to the "tokens" output along axis 1.
  EXPECT_EQ(emit.axis, std::optional<std::uint64_t>(1));
  // Both the iteration limit and the sequence capacity default to 4096.
  EXPECT_EQ(std::get<ScalarValue>(*w.inputs.at("request.max_iterations").default_value), ScalarValue(std::int64_t{4096}));
  EXPECT_EQ(std::get<ScalarValue>(*w.inputs.at("package.sequence_capacity").default_value),
            ScalarValue(std::int64_t{4096}));
  ASSERT_TRUE(author_ok(two_layer_kv()).serving.has_value());
}

TEST(DecoderWorkflow, ApplicationInputsAndSeeds) {
  DecoderAbi abi = no_kv();
  abi.inputs_embeds_input = "inputs embeds/0";
  abi.kv_inputs = Names{"past.0.key", "past.0.value"};
  abi.kv_outputs = Names{"present.0.key", "present.0.value"};
  abi.cross_kv_inputs = Names{"cross_k", "cross_v"};
  abi.cross_kv_outputs = Names{"cross_k_out", "cross_v_out"};
  abi.state_pairs = std::vector<LoopStatePair>{{"conv_in", "conv_out", {}, {}}, {"flag_in", "flag_out", {}, {}}};
  DecoderAuthoringContext ctx;
  TensorContract f16{"float16", {"batch", "x"}, false, RequestAligned{0}, {}};
  TensorContract b8{"bool", {"batch"}, false, RequestAligned{0}, {}};
  ctx.port_contracts["conv_in"] = f16;
  ctx.port_contracts["flag_in"] = b8;
  WorkflowSpecWire w = author_ok(abi, ctx);

  // The input key is built from the port name "inputs embeds/0", with the space and the slash each
  // becoming an underscore, which gives "inputs_embeds_0".
  const WorkflowInput& app = w.inputs.at("application.inputs_embeds_0");
  EXPECT_EQ(std::get<ApplicationSource>(app.source).name, "inputs embeds/0");
  EXPECT_TRUE(app.contract.optional);
  EXPECT_TRUE(app.externally_suppliable);
  // KV and cross cells share the default KV contract and so one seed.
  EXPECT_EQ(w.state.at("decoder_kv.1").initializer, "package.state_seed");
  EXPECT_EQ(w.state.at("decoder_cross_kv.0").initializer, "package.state_seed");
  // Each recurrent input has its own context contract, so each gets a numbered seed whose default
  // matches its type: 0.0 for float16 and false for bool.
  EXPECT_EQ(w.state.at("decoder_recurrent.0").initializer, "package.state_seed.1");
  EXPECT_EQ(w.state.at("decoder_recurrent.1").initializer, "package.state_seed.2");
  EXPECT_EQ(std::get<ScalarValue>(*w.inputs.at("package.state_seed.1").default_value), ScalarValue(0.0));
  EXPECT_EQ(std::get<ScalarValue>(*w.inputs.at("package.state_seed.2").default_value), ScalarValue(false));
  const auto& rec = w.serving->state_service.groups.at("decoder_recurrent");
  // Recurrent groups carry no sequence axis; their aliases record the pair index as the layer and
  // have no key/value role.
  EXPECT_EQ(rec.sequence_axis, std::nullopt);
  EXPECT_EQ(rec.ports.at("decoder").at("decoder_recurrent.1").layer, std::optional<std::uint64_t>(1));
  EXPECT_EQ(rec.ports.at("decoder").at("decoder_recurrent.1").role, std::nullopt);
  EXPECT_EQ(w.serving->state_service.groups.at("decoder_cross_kv").kind, StateKind::CrossAttention);
}

TEST(DecoderWorkflow, StaticCacheCellsAndUpdate) {
  DecoderAbi abi = no_kv();
  // The named layout is written to the group as the string "seq_major_bsnh".
  abi.kv_layout = KvNamedLayout::SeqMajorBsnh;
  abi.aliasing = StateAliasing::Required;
  abi.static_cache = StaticCacheIoSpec{"write_idx", "kv_len", {"k0", "k1"}, {"v0", "v1"}, {"ko0", "ko1"}, {"vo0", "vo1"}};
  WorkflowSpecWire w = author_ok(abi);
  const auto& g = w.serving->state_service.groups.at("decoder_kv");
  Names order;
  for (int i = 0; i < 4; ++i) {
    const auto& a = g.ports.at("decoder").at("decoder_kv." + std::to_string(i));
    // Expects per-layer interleaving: each layer's key port, then its value port, tagged with role
    // and layer.
    order.push_back(a.input + (a.role == StatePortRole::Key ? "/key/" : "/value/") + std::to_string(*a.layer));
  }
  EXPECT_EQ(order, (Names{"k0/key/0", "v0/value/0", "k1/key/1", "v1/value/1"}));
  EXPECT_EQ(g.layout, "seq_major_bsnh");
  EXPECT_EQ(g.aliasing, StateAliasing::Required);
  // Cache lengths travel through a cell: the second invoke writes body.cache_lengths, and the
  // first invoke's "kv_len" input reads the cell back on the next iteration.
  EXPECT_EQ(g.logical_lengths, std::optional<std::string>("cache_lengths"));
  const auto& u = std::get<IndexedScatterUpdate>(*g.update);
  EXPECT_EQ(u.write_indices_ports.at("decoder"), "write_idx");
  // The capacity points at a package input rather than at the spec's port names.
  EXPECT_EQ(u.capacity, "package.capacity");
  const auto& loop = std::get<LoopStep>(w.steps.at(0));
  EXPECT_EQ(std::get<InvokeStep>(loop.steps[1]).outputs.at("cache_lengths"), "body.cache_lengths");
  EXPECT_EQ(std::get<InvokeStep>(loop.steps[0]).inputs.at("kv_len"), "cache_lengths");
}

// ---- Re-authoring -------------------------------------------------------------------------------

TEST(ReauthorLoop, ContinuousBatchReplacesThePair) {
  DecoderAbi abi = two_layer_kv();
  // The static cache spec sets the "kvl" length port that the rewritten update must keep under the
  // new component.
  abi.static_cache = StaticCacheIoSpec{"wi", "kvl", {"k0"}, {"v0"}, {"ko0"}, {"vo0"}};
  const WorkflowSpecWire w = author_ok(abi);
  // ContinuousBatch drops the decoder and token policy and installs one batch_step component; the
  // state group ports and the update's length port are rekeyed from "decoder" to "batch_step".
  auto r = reauthor_loop_policy(w, GenerationLoopVariant::ContinuousBatch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->components.contains("decoder"));
  EXPECT_FALSE(r->components.contains("token_policy"));
  const WorkflowComponent& p = r->components.at("batch_step");
  EXPECT_EQ(p.contract->id, "vantro.continuous-batch");
  EXPECT_EQ(p.contract->equivalence, EquivalenceClass::Bitwise);
  EXPECT_EQ(p.row_scope, (ComponentRowScope{0, true}));
  EXPECT_TRUE(p.ports.outputs.contains("token"));
  const auto& g = r->serving->state_service.groups.at("decoder_kv");
  EXPECT_TRUE(g.ports.contains("batch_step"));
  EXPECT_FALSE(g.ports.contains("decoder"));
  EXPECT_EQ(std::get<IndexedScatterUpdate>(*g.update).kv_length_ports.at("batch_step"), "kvl");
  const auto& body = std::get<LoopStep>(r->steps[0]).steps;
  // The loop body shrinks to one invoke and the emit, which is now bounded by the accepted length.
  ASSERT_EQ(body.size(), 2u);
  const auto& step = std::get<InvokeStep>(body[0]);
  EXPECT_EQ(step.component, "batch_step");
  EXPECT_EQ(step.outputs.at("token"), "step.token");
  EXPECT_EQ(step.outputs.at("logits"), "step.logits");
  EXPECT_EQ(std::get<EmitStep>(body[1]).valid_length, std::optional<std::string>("body.accepted_len"));
  // The original is untouched and SingleToken copies it.
  EXPECT_EQ(*reauthor_loop_policy(w, GenerationLoopVariant::SingleToken), w);
}

TEST(ReauthorLoop, EmitRewriteAndRefusals) {
  WorkflowSpecWire w = author_ok(no_kv());
  auto& loop = std::get<LoopStep>(w.steps[0]);
  auto& emit = std::get<EmitStep>(loop.steps[2]);
  // Sets a condition and clears the axis on the emit, and rebinds the policy's accepted_len
  // output, to show what the rewrite resets and what it carries over.
  emit.when = "active";
  emit.axis.reset();
  std::get<InvokeStep>(loop.steps[1]).outputs["accepted_len"] = "accepted.now";
  auto r = reauthor_loop_policy(w, GenerationLoopVariant::SpeculativeBlock);
  ASSERT_TRUE(r.has_value());
  const auto& e = std::get<EmitStep>(std::get<LoopStep>(r->steps[0]).steps[1]);
  // The rewritten emit drops the condition, restores axis 1 and takes valid_length from wherever
  // accepted_len was bound, here "accepted.now".
  EXPECT_EQ(e.when, std::nullopt);
  EXPECT_EQ(e.axis, std::optional<std::uint64_t>(1));
  EXPECT_EQ(e.valid_length, std::optional<std::string>("accepted.now"));
  // Unlike batch_step, the speculative block declares no row scope.
  EXPECT_FALSE(r->components.at("speculative_block").row_scope.has_value());

  struct Case {
    const char* name;
    void (*edit)(WorkflowSpecWire&);
    std::string text;
  };
  const Case cases[] = {
      {"emit nested in a sequence",
       [](WorkflowSpecWire& s) {
         // An emit wrapped in a sequence step is refused with the same message as two loops.
         auto& body = std::get<LoopStep>(s.steps[0]).steps;
         WorkflowStep e = body[2];
         body[2] = SequenceStep{{e}};
       },
       "this workflow declares no single generation loop, so there is no iteration to re-author into another policy"},
      {"two generation loops", [](WorkflowSpecWire& s) { s.steps.push_back(s.steps[0]); },
       "this workflow declares no single generation loop, so there is no iteration to re-author into another policy"},
      {"decoder without contract", [](WorkflowSpecWire& s) { s.components.at("decoder").contract.reset(); },
       "this workflow's generation loop invokes no component declaring 'vantro.autoregressive-decode', so the step "
       "another iteration policy would replace is not there to replace"},
      {"policy without contract", [](WorkflowSpecWire& s) { s.components.at("token_policy").contract->id = "x"; },
       "this workflow's generation loop invokes no component declaring 'vantro.token-policy', so the step another "
       "iteration policy would replace is not there to replace"},
  };
  // Each case edits a fresh no-KV authoring, so no edit carries over into the next case.
  for (const auto& c : cases) {
    WorkflowSpecWire s = author_ok(no_kv());
    c.edit(s);
    auto bad = reauthor_loop_policy(s, GenerationLoopVariant::ContinuousBatch);
    ASSERT_FALSE(bad.has_value()) << c.name;
    EXPECT_EQ(bad.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace vantro::metadata
