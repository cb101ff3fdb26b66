/*
 * Tests the decode-path module: the text describe_decode_kv_mode and decode_path_line give for
 * each DecodePath, check_fixed_capacity_binding on small hand-built ONNX graphs and on a file, and
 * detect_decode_path turning inference metadata plus a binding result into a path or a refusal.
 * The helpers build the smallest model protos and decoder metadata each case needs. Diagnostics
 * are caught with a scoped capturing subscriber, so tests can count the events a call logs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/decode_path.hpp"
#include "onnx.proto3.pb.h"
#include "vantro/base/diagnostics.hpp"

namespace vantro::engine::decode_path {
namespace {

namespace fs = std::filesystem;
namespace md = vantro::metadata;
using core::DecodePath;

// Argument order is max_len, sliding window, sink tokens, then whether the KV buffer is shared.
DecodePath past_present(std::optional<std::uint64_t> max_len, std::optional<std::uint64_t> window,
                        std::optional<std::uint64_t> sinks, bool shared) {
  return DecodePath{DecodePath::PastPresent{max_len, window, sinks, shared}};
}

// A graph holding one node of the given op and domain; when nested, the top graph holds only a
// Loop and the node sits inside that Loop's body attribute graph.
onnx::ModelProto model_with(const std::string& op, bool nested, const std::string& domain = "") {
  onnx::ModelProto m;
  auto* graph = m.mutable_graph();
  if (nested) {
    auto* loop = graph->add_node();
    loop->set_op_type("Loop");
    auto* attr = loop->add_attribute();
    attr->set_name("body");
    graph = attr->mutable_g();
  }
  auto* n = graph->add_node();
  n->set_op_type(op);
  n->set_domain(domain);
  return m;
}

// present = Concat(past, step) with both ends graph ports, or with the Concat inside the graph only.
onnx::ModelProto growing_past(bool ports) {
  // With ports, the Concat reads the graph input past and writes the graph output present; without
  // them it reads and writes inner names, and the graph output is logits.
  onnx::ModelProto m;
  auto* graph = m.mutable_graph();
  graph->add_input()->set_name("past");
  graph->add_output()->set_name(ports ? "present" : "logits");
  auto* n = graph->add_node();
  n->set_op_type("Concat");
  n->add_input(ports ? "past" : "hidden");
  n->add_input("step");
  n->add_output(ports ? "present" : "joined");
  return m;
}

// A decoder workflow whose one ONNX component declares KV ports in a state group.
md::InferenceMetadata kv_decoder(std::optional<md::StateAliasing> aliasing, std::string contract_id = {}) {
  // A single component "dec" with ids and logits ports. A contract is attached only for a
  // non-empty id, always at version "2". With no aliasing there is no serving section, so the
  // decoder declares no KV state.
  md::InferenceMetadata doc;
  auto& w = doc.pipeline.emplace().workflow;
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{"decoder.onnx"};
  const md::TensorContract t{"float32", {std::string("b")}, false, md::SharedLayout{}, {}};
  c.ports.inputs["ids"] = t;
  c.ports.outputs["logits"] = t;
  c.ports.roles = {{"ids", md::PortRole::TokenIds}, {"logits", md::PortRole::Logits}};
  if (!contract_id.empty()) c.contract = md::ComponentContract{contract_id, "2", {}, {}, {}};
  w.components["dec"] = c;
  if (aliasing) {
    // One full-attention group "kv" in bnsh layout, holding a single read-write pair from past_key
    // to present_key.
    auto& g = w.serving.emplace().state_service.groups["kv"];
    g.kind = md::StateKind::FullAttention;
    g.layout = "bnsh";
    g.aliasing = *aliasing;
    g.ports["dec"]["k"] = {"past_key", std::string("present_key"), md::StatePortAccess::ReadWrite, std::nullopt,
                           std::nullopt};
  }
  return doc;
}

TEST(DecodePath, Display) {
  const std::string rebind = "past-present kv=zero-copy-rebind (growing past, capture-ineligible)";
  const std::string shared = "past-present kv=shared-buffer (fixed capacity, capture-eligible)";
  // Past-present text starts with the rebind or shared-buffer wording, chosen by the shared flag,
  // then appends max_len, sliding_window and sink_tokens in that order, each only when present.
  const std::vector<std::pair<DecodePath, std::string>> cases = {
      {DecodePath{DecodePath::Generic{}}, "generic"},
      {past_present(std::nullopt, std::nullopt, std::nullopt, false), rebind},
      {past_present(4096, std::nullopt, std::nullopt, true), shared + " max_len=4096"},
      {past_present(std::nullopt, 128, 4, false), rebind + " sliding_window=128 sink_tokens=4"},
      {past_present(8, 16, 2, true), shared + " max_len=8 sliding_window=16 sink_tokens=2"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(describe_decode_kv_mode(path), text);
  // A capacity given alongside a generic path turns the text into a static cache of that length.
  EXPECT_EQ(describe_decode_kv_mode(DecodePath{DecodePath::Generic{}}, 2048), "static-cache max_len=2048");
  // The line prefixes "decode_path: " and ends with the capture request flag and a newline.
  EXPECT_EQ(decode_path_line(DecodePath{DecodePath::Generic{}}, true), "decode_path: generic graph_capture_requested=true\n");
  EXPECT_EQ(decode_path_line(past_present(std::nullopt, std::nullopt, std::nullopt, false), false),
            "decode_path: " + rebind + " graph_capture_requested=false\n");
}

TEST(DecodePath, FixedCapacityBinding) {
  const auto plain = model_with("MatMul", false);
  const auto gqa = model_with("GroupQueryAttention", false, "com.microsoft");
  const auto attention_in_loop = model_with("Attention", true);
  const auto ms_attention = model_with("Attention", false, "com.microsoft");
  const auto concat_past = growing_past(true);
  const auto inner_concat = growing_past(false);
  const auto onnx_attention = model_with("Attention", false, "ai.onnx");
  struct Case {
    const char* name;
    bool session;
    std::optional<std::uint64_t> capacity;
    const onnx::ModelProto* model;
    FixedCapacityBinding expected;
  };
  // The capacity is passed through unchanged in every case. Without a capacity the flag just
  // echoes the session flag; with one, it turns false for standard Attention (default or ai.onnx
  // domain, even inside a Loop) and for a present port concatenated from the past port. An
  // unreadable graph keeps it true.
  const std::vector<Case> cases = {
      {"no capacity, session binds", true, std::nullopt, &attention_in_loop, {std::nullopt, true}},
      {"no capacity, session does not", false, std::nullopt, &gqa, {std::nullopt, false}},
      {"capacity, session does not", false, 4096, &gqa, {4096, false}},
      {"capacity, unreadable graph", true, 4096, nullptr, {4096, true}},
      {"standard Attention in a Loop body", true, 4096, &attention_in_loop, {4096, false}},
      {"standard Attention in ai.onnx", true, 4096, &onnx_attention, {4096, false}},
      {"custom-domain Attention", true, 4096, &ms_attention, {4096, true}},
      {"grouped-query attention", true, 4096, &gqa, {4096, true}},
      {"no attention at all", true, 64, &plain, {64, true}},
      {"present concatenated from the past input", true, 64, &concat_past, {64, false}},
      {"concatenation between inner values", true, 64, &inner_concat, {64, true}},
      {"concatenated past, session does not bind", false, 64, &concat_past, {64, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_fixed_capacity_binding(c.session, c.capacity, c.model), c.expected) << c.name;
  }

  // Across these four calls the two declining graphs each log a decline, the concatenated past
  // also logs its own reason, and exactly one graph-compatible event is expected.
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scope(capture);
  check_fixed_capacity_binding(true, 1, &attention_in_loop);
  check_fixed_capacity_binding(true, 1, &gqa);
  check_fixed_capacity_binding(true, 1, &plain);
  check_fixed_capacity_binding(true, 1, &concat_past);
  EXPECT_EQ(capture->matching("declining the shared KV buffer for this deployment").size(), 2u);
  EXPECT_EQ(capture->matching("concatenates its past KV into a longer present").size(), 1u);
  EXPECT_EQ(capture->matching("fixed-capacity present binding is graph-compatible").size(), 1u);

  // From a file: a missing file counts as unreadable.
  EXPECT_EQ(check_fixed_capacity_binding(true, 7, fs::path("/nonexistent/decoder.onnx")), (FixedCapacityBinding{7, true}));
  std::random_device rd;
  // The random suffix gives each run its own temp file name.
  const auto path = fs::temp_directory_path() / ("vantro-decode-path-" + std::to_string(rd()) + ".onnx");
  {
    std::ofstream out(path, std::ios::binary);
    attention_in_loop.SerializeToOstream(&out);
  }
  // Read back from disk, the Loop-body Attention graph declines just as the in-memory proto did.
  EXPECT_EQ(check_fixed_capacity_binding(true, 7, path), (FixedCapacityBinding{7, false}));
  fs::remove(path);
}

TEST(DecodePath, Detection) {
  const std::string refusal_tail =
      "; decoding would silently emit base-model output instead of the package semantics. Use the workflow runtime "
      "that admits this exact extension.";
  // with_window adds model attention settings; its sliding window of 128 and 4 sinks must show up
  // in the resolved path.
  auto with_window = [](md::InferenceMetadata doc, std::uint64_t window, std::optional<std::uint64_t> sinks) {
    auto& attention = doc.model.emplace().attention.emplace();
    attention.sliding_window = window;
    attention.sink_tokens = sinks;
    return doc;
  };
  auto with_adapters = [] {
    md::InferenceMetadata doc;
    doc.adapters.emplace().application_capability = "vantro.lora@1";
    return doc;
  };
  struct Case {
    const char* name;
    md::InferenceMetadata doc;
    FixedCapacityBinding binding;
    std::optional<DecodePath> path;
    std::string error;
  };
  std::vector<Case> cases;
  // A shared buffer needs permitted aliasing and a binding flag of true, and it then takes the
  // binding's capacity as max_len. Forbidden aliasing, a false flag or a sliding window gives
  // rebind with no max_len.
  cases.push_back({"no pipeline is generic", md::InferenceMetadata{}, {}, DecodePath{DecodePath::Generic{}}, ""});
  cases.push_back({"decoder without KV is generic", kv_decoder(std::nullopt), {4096, true},
                   DecodePath{DecodePath::Generic{}}, ""});
  cases.push_back({"permitted aliasing with a compatible capacity shares the buffer",
                   kv_decoder(md::StateAliasing::Permitted), {4096, true}, past_present(4096, std::nullopt, std::nullopt, true), ""});
  cases.push_back({"session without fixed capacity rebinds", kv_decoder(md::StateAliasing::Permitted), {4096, false},
                   past_present(std::nullopt, std::nullopt, std::nullopt, false), ""});
  cases.push_back({"forbidden aliasing rebinds", kv_decoder(md::StateAliasing::Forbidden), {4096, true},
                   past_present(std::nullopt, std::nullopt, std::nullopt, false), ""});
  cases.push_back({"sliding window", with_window(kv_decoder(md::StateAliasing::Permitted), 128, 4), {4096, true},
                   past_present(std::nullopt, 128, 4, false), ""});
  cases.push_back({"zero sliding window", with_window(kv_decoder(md::StateAliasing::Permitted), 0, std::nullopt), {},
                   std::nullopt, "model.attention.sliding_window must be greater than zero"});
  cases.push_back({"required aliasing the deployment cannot meet", kv_decoder(md::StateAliasing::Required),
                   {std::nullopt, false}, std::nullopt, "aliasing is 'required'"});
  // The extension name appears verbatim: the adapter capability string, or the component contract
  // id joined to its version by @.
  cases.push_back({"adapters are a semantic extension", with_adapters(), {}, std::nullopt,
                   "the bare decoder cannot execute required semantic extension vantro.lora@1" + refusal_tail});
  cases.push_back({"a component contract is a semantic extension", kv_decoder(std::nullopt, "vantro.dflash"), {},
                   std::nullopt, "the bare decoder cannot execute required semantic extension vantro.dflash@2" + refusal_tail});
  // The decode core hosts these contracts itself, so a single-model decoder declaring them loads.
  cases.push_back({"autoregressive-decode contract", kv_decoder(md::StateAliasing::Permitted, "vantro.autoregressive-decode"),
                   {16, true}, past_present(16, std::nullopt, std::nullopt, true), ""});
  cases.push_back({"token-policy contract", kv_decoder(std::nullopt, "vantro.token-policy"), {},
                   DecodePath{DecodePath::Generic{}}, ""});

  // A fresh subscriber per case keeps one case's events out of the next case's counts.
  for (auto& c : cases) {
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber scope(capture);
    auto r = detect_decode_path(c.doc, c.binding, true);
    if (!c.path) {
      ASSERT_FALSE(r) << c.name;
      // Refusals are matched by prefix only, and a refused case must log no resolved-path event.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
      EXPECT_TRUE(capture->matching("resolved decode path").empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->path, *c.path) << c.name;
    // On success the result carries the input metadata unchanged, and exactly one Info event whose
    // fields repeat the path text and the capture flag passed in (true).
    EXPECT_EQ(r->metadata, c.doc) << c.name;
    auto events = capture->matching("resolved decode path");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, diag::Level::Info) << c.name;
    EXPECT_EQ(*events[0].field("decode_path"), describe_decode_kv_mode(*c.path)) << c.name;
    EXPECT_EQ(*events[0].field("graph_capture_requested"), "true") << c.name;
  }
}

TEST(DecodePath, ValidationFindingsEndTheLoad) {
  md::ValidationServices services;
  // The injected validator adds two findings; detect_decode_path must stop the load and join them
  // with "; " after its own prefix.
  services.validate_workflow = [](const md::WorkflowSpecWire&, const md::SchemaVersion&, md::Findings& out) {
    out.push_back("first finding");
    out.push_back("second finding");
  };
  auto r = detect_decode_path(kv_decoder(md::StateAliasing::Permitted), {}, false, services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid inference metadata: first finding; second finding");
}

}  // namespace
}  // namespace vantro::engine::decode_path
