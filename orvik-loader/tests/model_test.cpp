/*
 * Tests load_model end to end, and build_graph directly. Each case builds a ModelProto with the
 * helpers, serializes it, loads it from memory with a nonexistent directory for external data, and
 * checks either success or the leading text of the first error. Further tests check how the graph
 * builder handles inputs that repeat initializers, dim params, untyped attributes and subgraph
 * attributes. Others check the trace span emitted for each load stage, and fixture models read
 * from disk.
 */
#include <gtest/gtest.h>

#include <functional>

#include "model_builder.hpp"
#include "orvik/loader/graph_builder.hpp"
#include "orvik/loader/model.hpp"
#include "orvik/tracer/tracer.hpp"

using namespace orvik::loader;
using namespace testmodel;

namespace {

// The serialized bytes outlive the load_model call that views them; the directory does not exist,
// so no external file can be found there.
std::expected<LoadedModel, LoaderError> load(const onnx::ModelProto& m) {
  auto bytes = m.SerializeAsString();
  return load_model(as_span(bytes), "/nonexistent");
}

onnx::AttributeProto attr_graph(const std::string& name, const onnx::GraphProto& g) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::GRAPH);
  *a.mutable_g() = g;
  return a;
}

onnx::AttributeProto attr_string(const std::string& name, const std::string& s) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(s);
  return a;
}

// x (float [2, 3]), y (float [3, 4]) -> Einsum -> z
onnx::ModelProto einsum_model(std::int64_t opset, const std::string& eq, int out_type = 1, int y_type = 1) {
  // opset sets the default-domain version. out_type and y_type are ONNX element codes: the error
  // texts below show 10 as Float16, 16 as BFloat16 and 7 as Int64, with 1 (Float32) as the
  // default.
  auto m = model();
  m.mutable_opset_import(0)->set_version(opset);
  auto* g = m.mutable_graph();
  *g->add_input() = tensor_info("x", 1, {2, 3});
  *g->add_input() = tensor_info("y", y_type, {3, 4});
  *g->add_output() = tensor_info("z", out_type, {2, 4});
  auto n = node("Einsum", {"x", "y"}, {"z"}, "ein");
  *n.add_attribute() = attr_string("equation", eq);
  *g->add_node() = n;
  return m;
}

// Expected messages are prefixes, compared with rfind(message, 0) == 0, so they may stop partway
// through the text.
TEST(LoadModel, MalformedModelsReportTheirFirstError) {
  struct Case {
    const char* name;
    std::function<onnx::ModelProto()> build;
    const char* message;  // prefix of the expected message
  };
  const std::vector<Case> cases = {
      {"empty", [] { return onnx::ModelProto(); },
       "illegal ONNX model: ir_version 0 is invalid. RULES #1: ir_version is required and ONNX IR versions start at 1."},
      {"ir 3 without opset imports",
       [] {
         auto m = model();
         // From IR 3 on, a model with no opset_import fails even if it has no nodes.
         m.set_ir_version(3);
         m.clear_opset_import();
         return m;
       },
       "illegal ONNX model: ir_version 3 requires at least one opset_import (ONNX IR>=3)."},
      {"ir 2 without opset imports, one node",
       [] {
         auto m = relu_model();
         // At IR 2 a missing import is only an error once a node needs its domain; the node-free
         // IR 2 model in AcceptedModels loads.
         m.set_ir_version(2);
         m.clear_opset_import();
         return m;
       },
       "illegal ONNX model: operator ai.onnx::Relu at node relu uses domain 'ai.onnx' but no corresponding "
       "opset_import is declared. RULES #1: the model must declare an opset_import for domain 'ai.onnx';"},
      {"no graph",
       [] {
         auto m = model();
         m.clear_graph();
         return m;
       },
       "graph construction failed: ModelProto has no graph"},
      {"node output named like a graph input",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_node() = node("Neg", {"y"}, {"x"});
         return m;
       },
       "illegal ONNX model: value 'x' has multiple producers (graph input and output of <unnamed node #1>)."},
      {"two producers",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_node() = node("Neg", {"x"}, {"y"}, "second");
         return m;
       },
       "illegal ONNX model: value 'y' has multiple producers (output of relu and output of second)."},
      {"ref attribute outside a function",
       [] {
         auto m = relu_model();
         // ref_attr_name is only legal inside a FunctionProto, so here it is rejected on the
         // top-level Relu.
         auto* a = m.mutable_graph()->mutable_node(0)->add_attribute();
         a->set_name("alpha");
         a->set_ref_attr_name("beta");
         return m;
       },
       "illegal ONNX model: operator ai.onnx::Relu at node relu has attribute 'alpha' referring to function "
       "attribute 'beta' outside a FunctionProto."},
      {"graph output without producer",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_output() = tensor_info("ghost", 1, {2});
         return m;
       },
       "illegal ONNX model: graph output 'ghost' has no producer in its graph."},
      {"subgraph input shadows an initializer",
       [] {
         auto m = relu_model();
         auto* g = m.mutable_graph();
         *g->add_initializer() = float_tensor("w", {1}, {1});
         onnx::GraphProto body;
         *body.add_input() = tensor_info("w", 1, {1});
         *body.add_output() = tensor_info("w", 1, {1});
         auto n = node("If", {"c"}, {"o"});
         *n.add_attribute() = attr_graph("then_branch", body);
         *g->add_node() = n;
         return m;
       },
       "illegal ONNX model: initializer 'w' in an outer graph is shadowed by a subgraph input of the same name."},
      {"value-info with element type 0",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_value_info() = tensor_info("mid", 0, {});
         return m;
       },
       "unsupported ONNX data_type 0 at value-info 'mid'"},
      {"dangling tensor",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_node() = node("Add", {"y", "nowhere"}, {"z"}, "adder");
         return m;
       },
       "illegal ONNX model: operator ai.onnx::Add at node adder consumes tensor 'nowhere', but no producer exists"},
      {"initializer with a producer",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_initializer() = float_tensor("y", {2}, {1, 2});
         return m;
       },
       "illegal ONNX model: tensor 'y' is declared as an initializer but is also produced as an output of node relu"},
      {"cycle",
       [] {
         auto m = relu_model();
         *m.mutable_graph()->add_node() = node("Neg", {"b"}, {"a"});
         *m.mutable_graph()->add_node() = node("Neg", {"a"}, {"b"});
         return m;
       },
       "graph construction failed: [CycleDetected]"},
      {"custom-domain node with a subgraph",
       [] {
         auto m = relu_model();
         // A custom-domain Loop with graph attributes 'body' and 'alpha'; the expected error names
         // only 'alpha'.
         auto* o = m.add_opset_import();
         o->set_domain("com.microsoft");
         o->set_version(1);
         onnx::GraphProto body;
         auto n = node("Loop", {}, {}, "loop");
         n.set_domain("com.microsoft");
         *n.add_attribute() = attr_graph("body", body);
         *n.add_attribute() = attr_graph("alpha", body);
         *m.mutable_graph()->add_node() = n;
         return m;
       },
       "unsupported ONNX model: operator com.microsoft::Loop at node loop carries a subgraph attribute 'alpha'"},
      {"einsum at opset 11", [] { return einsum_model(11, "ij,jk->ik"); },
       "illegal ONNX Einsum at node ein: Einsum equation `ij,jk->ik`: effective ai.onnx opset 11 predates Einsum-12;"},
      {"einsum rank", [] { return einsum_model(17, "ijk,jk->ik"); },
       "illegal ONNX Einsum at node ein: Einsum equation `ijk,jk->ik`: input #0 rank 2 does not match its 3 equation labels."},
      {"einsum output dtype", [] { return einsum_model(17, "ij,jk->ik", 10); },
       "illegal ONNX Einsum at node ein: output dtype Float16 does not match known homogeneous input dtype Float32."},
      {"einsum bfloat16 output before 28", [] { return einsum_model(27, "ij,jk->ik", 16); },
       "illegal ONNX Einsum at node ein: output dtype BFloat16 is not admitted by Einsum-12;"},
      {"einsum mixed inputs", [] { return einsum_model(17, "ij,jk->ik", 1, 7); },
       "illegal ONNX Einsum at node ein: Einsum equation `ij,jk->ik`: input #1 has dtype Int64, but another known "
       "input established homogeneous dtype Float32."},
      {"einsum with two outputs",
       [] {
         // Besides the extra output, input 0 is renamed to 'nowhere', yet the expected error is
         // the output count, not the missing producer.
         auto m = einsum_model(17, "ij,jk->ik");
         m.mutable_graph()->mutable_node(0)->add_output("extra");
         m.mutable_graph()->mutable_node(0)->set_input(0, "nowhere");
         return m;
       },
       "illegal ONNX Einsum at node ein: equation `ij,jk->ik` requires exactly 1 output, but the node declares 2 "
       "outputs."},
      {"einsum rank checked beside an unknown shape",
       [] {
         // x loses its shape, but y's known rank 2 against the labels jkl is still checked.
         auto m = einsum_model(17, "ij,jkl->ik");
         m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
         return m;
       },
       "illegal ONNX Einsum at node ein: Einsum equation `ij,jkl->ik`: input #1 rank 2 does not match its 3 equation "
       "labels."},
      {"einsum without equation",
       [] {
         // clear_attribute removes the only attribute, equation.
         auto m = einsum_model(17, "ij,jk->ik");
         m.mutable_graph()->mutable_node(0)->clear_attribute();
         return m;
       },
       "illegal ONNX Einsum at node ein: missing required STRING attribute `equation`."},
  };
  for (const auto& c : cases) {
    auto loaded = load(c.build());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message().rfind(c.message, 0), 0u) << c.name << "\n  got: " << loaded.error().message();
  }
}

// Each model must load; the error text is streamed only to explain a failure.
TEST(LoadModel, AcceptedModels) {
  struct Case {
    const char* name;
    std::function<onnx::ModelProto()> build;
  };
  const std::vector<Case> cases = {
      {"relu", relu_model},
      {"ir 2 without imports and no nodes",
       [] {
         // IR 2 without imports is accepted when no node needs a domain.
         auto m = model();
         m.set_ir_version(2);
         m.clear_opset_import();
         return m;
       }},
      {"einsum", [] { return einsum_model(17, "ij,jk->ik"); }},
      {"einsum bfloat16 at 28",
       [] {
         // BFloat16 on all three tensors is accepted at opset 28, while the BFloat16 output at
         // opset 27 above is rejected.
         auto m = einsum_model(28, "ij,jk->ik", 16, 16);
         m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(16);
         return m;
       }},
      {"einsum with one unknown shape passes without a plan",
       [] {
         auto m = einsum_model(17, "ij,jk->ik");
         m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
         return m;
       }},
      {"einsum in a custom domain is not checked",
       [] {
         // A garbage equation at opset 11 passes because only default-domain Einsum is checked.
         auto m = einsum_model(11, "garbage");
         m.mutable_graph()->mutable_node(0)->set_domain("custom");
         auto* o = m.add_opset_import();
         o->set_domain("custom");
         o->set_version(1);
         return m;
       }},
      {"graph output that is an initializer",
       [] {
         // An initializer counts as a producer, so graph output w needs no node.
         auto m = relu_model();
         *m.mutable_graph()->add_initializer() = float_tensor("w", {1}, {1});
         *m.mutable_graph()->add_output() = tensor_info("w", 1, {1});
         return m;
       }},
  };
  for (const auto& c : cases) {
    auto loaded = load(c.build());
    EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().message();
  }
}

// build_graph fills the graph and returns a map from value name to value id.
TEST(GraphBuilder, ValuesAttributesAndSubgraphs) {
  auto m = relu_model();
  auto* g = m.mutable_graph();
  *g->add_initializer() = float_tensor("x", {-1, 2}, {});
  // The input's first dim is the param n; the test expects x's shape[0] to be known 0, neither n
  // nor -1.
  g->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("n");
  // A value_info with only a name leaves both dtype and shape unknown.
  onnx::ValueInfoProto untyped;
  untyped.set_name("free");
  *g->add_value_info() = untyped;
  // y's dims are n, n, -1 and an empty dim: the two n dims must compare equal, and the -1 and
  // empty dims must differ.
  auto* shape = g->mutable_output(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
  shape->clear_dim();
  shape->add_dim()->set_dim_param("n");
  shape->add_dim()->set_dim_param("n");
  shape->add_dim()->set_dim_value(-1);
  shape->add_dim();
  // k sets only i, with no type, and is still read as the int 5; zero sets only a name and is
  // dropped.
  auto* a = g->mutable_node(0)->add_attribute();
  a->set_name("k");
  a->set_i(5);
  auto* dropped = g->mutable_node(0)->add_attribute();
  dropped->set_name("zero");
  // A GRAPHS attribute with two empty graphs yields the subgraph keys branches[0] and branches[1]
  // on node 0.
  onnx::AttributeProto branches;
  branches.set_name("branches");
  branches.set_type(onnx::AttributeProto::GRAPHS);
  branches.add_graphs();
  branches.add_graphs();
  *g->mutable_node(0)->add_attribute() = branches;
  // The explicit ai.onnx domain is stored on the node as "".
  g->mutable_node(0)->set_domain("ai.onnx");

  orvik::ir::Graph graph;
  auto names = build_graph(graph, *g, true);
  ASSERT_TRUE(names) << names.error().message();
  auto x = names->at("x");
  EXPECT_TRUE(graph.inputs.empty()) << "an input that repeats an initializer is not an input";
  EXPECT_EQ(graph.value_ref(x).shape[0], orvik::ir::Dim::known(0));
  auto free = names->at("free");
  EXPECT_FALSE(graph.has_known_dtype(free));
  EXPECT_FALSE(graph.has_known_shape(free));
  const auto& y = graph.value_ref(names->at("y"));
  ASSERT_EQ(y.shape.size(), 4u);
  EXPECT_EQ(y.shape[0], y.shape[1]);
  EXPECT_NE(y.shape[2], y.shape[3]);
  const auto& relu = graph.node(orvik::ir::NodeId(0));
  EXPECT_EQ(relu.domain, "");
  EXPECT_EQ(*relu.attribute("k")->as_int(), 5);
  EXPECT_EQ(relu.attribute("zero"), nullptr);
  EXPECT_TRUE(graph.subgraphs.contains({orvik::ir::NodeId(0), "branches[0]"}));
  EXPECT_TRUE(graph.subgraphs.contains({orvik::ir::NodeId(0), "branches[1]"}));
}

// Stores finished spans in the order they are recorded.
struct Capture : orvik::tracer::SpanConsumer {
  std::vector<orvik::tracer::FinishedSpan> spans;
  void record(orvik::tracer::FinishedSpan s) override { spans.push_back(std::move(s)); }
};

// Loads a good model, then one that fails, into a single capture. The good load emits the seven
// stage spans, and the failing Einsum load adds six more, ending at load.validate_model.
TEST(LoadModel, StageSpans) {
  auto capture = std::make_shared<Capture>();
  orvik::tracer::install_trace_sink(std::make_shared<orvik::tracer::TraceSink>(orvik::tracer::TraceSink{capture, 1, true}));
  auto ok = load(relu_model());
  auto bad = load(einsum_model(11, "ij,jk->ik"));
  // Uninstalling the sink before any ASSERT keeps a failed assertion from leaving the capture
  // installed.
  orvik::tracer::install_trace_sink(nullptr);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(bad);
  std::vector<std::string> names;
  for (const auto& s : capture->spans) names.push_back(s.name);
  const std::vector<std::string> stages = {"load.parse_model",    "load.validate_model_proto", "load.build_graph",
                                           "load.external_weights", "load.validate_graph",       "load.validate_model",
                                           "load.shape_inference"};
  ASSERT_EQ(names.size(), stages.size() + 6);
  for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(names[i], stages[i]);
  // Span 2 is load.build_graph, and its nodes attribute counts relu's single node.
  const auto* nodes = capture->spans[2].attributes->find("nodes");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->as_u64(), 1u);
  // The failing stage is recorded with its source attribute only.
  const auto& failed = capture->spans.back();
  EXPECT_EQ(failed.name, "load.validate_model");
  EXPECT_EQ(failed.attributes->entries().size(), 1u);
}

}  // namespace

namespace {

// VANTRO_FIXTURES_DIR comes from the build. The mlp fixture keeps its two initializers in one
// external file, and each must resolve through lookup_external_weight_file.
TEST(LoadModel, FixtureModels) {
  const std::string dir = std::string(VANTRO_FIXTURES_DIR) + "/loader/";
  auto mlp = read_and_load_model(dir + "mlp/model.onnx");
  ASSERT_TRUE(mlp) << mlp.error().message();
  EXPECT_EQ(mlp->weights->files.size(), 1u);
  EXPECT_EQ(mlp->weights->initializers.size(), 2u);
  for (const auto& [id, data] : mlp->weights->initializers) {
    ASSERT_TRUE(data.external());
    EXPECT_TRUE(lookup_external_weight_file(*mlp->weights, data));
  }
  for (const char* name : {"functions.onnx", "control_flow.onnx", "einsum.onnx"}) {
    auto m = read_and_load_model(dir + name);
    EXPECT_TRUE(m) << name << ": " << m.error().message();
  }
  // A missing file fails with kind Io, and the message starts with the full path followed by ": ".
  auto missing = read_and_load_model(dir + "absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LoaderError::Kind::Io);
  EXPECT_EQ(missing.error().message().rfind("failed to read model file " + dir + "absent.onnx: ", 0), 0u);
}

}  // namespace
