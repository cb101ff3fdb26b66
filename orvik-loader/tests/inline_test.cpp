/*
 * Tests inline_model_functions, which replaces calls to model-local FunctionProtos with copies of
 * their bodies, and the function registry that build_model_graph fills. Two local helpers build
 * FunctionProtos and call nodes on top of model_builder's node() and model(). Each test assembles
 * a ModelProto, inlines it with a null or a custom InlineFilter, and then checks one of two
 * things: the resulting node names, value names, attributes and opset imports, or the leading text
 * of the error. The failure cases cover direct and indirect recursion, surplus inputs, a missing
 * required attribute and a node budget that stops exponential expansion.
 */
#include <gtest/gtest.h>

#include "model_builder.hpp"
#include "orvik/loader/function_inline.hpp"
#include "orvik/loader/model.hpp"

using namespace orvik::loader;
using namespace testmodel;

namespace {

// Copies the input names, output names and body nodes into the FunctionProto in the order given,
// so body order is the order inlining sees.
onnx::FunctionProto function(const std::string& domain, const std::string& name, std::vector<std::string> in,
                             std::vector<std::string> out, std::vector<onnx::NodeProto> body) {
  onnx::FunctionProto f;
  f.set_domain(domain);
  f.set_name(name);
  for (auto& s : in) f.add_input(s);
  for (auto& s : out) f.add_output(s);
  for (auto& n : body) *f.add_node() = n;
  return f;
}

// Calls use an explicit domain because node() leaves it unset; an empty domain is the default one,
// which the error texts below display as ai.onnx.
onnx::NodeProto call(const std::string& domain, const std::string& op, std::initializer_list<std::string> in,
                     std::initializer_list<std::string> out, const std::string& name = "") {
  auto n = node(op, in, out, name);
  n.set_domain(domain);
  return n;
}

// Each entry is "name:op_type", so an unnamed node shows as ":Identity".
std::vector<std::string> node_names(const onnx::GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node()) out.push_back(n.name() + ":" + n.op_type());
  return out;
}

// Each call site gets the prefix __fnN_, with N counting calls. A named body node keeps its name
// under the prefix (neg), and an unnamed one gets nK from its body position (n1, n2). Formal a and
// b map to the call's actual values (x and y), and internal values get the prefix. The graph
// already holds __fn0_t, so the first call's t becomes __fn0_t__1, while the second call's t stays
// __fn1_t.
TEST(Inline, RenamesInternalValuesPerCall) {
  auto m = model();
  auto* g = m.mutable_graph();
  *g->add_node() = call("", "F", {"x"}, {"y"}, "c0");
  *g->add_node() = call("", "F", {"y"}, {"z"}, "c1");
  *g->add_node() = node("Identity", {"z"}, {"__fn0_t"});
  *m.add_functions() = function("", "F", {"a"}, {"b"},
                                {node("Neg", {"a"}, {"t"}, "neg"), node("Abs", {"t"}, {"u"}), node("Relu", {"u"}, {"b"})});
  auto r = inline_model_functions(m, nullptr);
  // The result must hold a value, and that value must point to a model; both are checked before
  // dereferencing.
  ASSERT_TRUE(r && *r) << r.error().message();
  const auto& out = (*r)->graph();
  EXPECT_EQ(node_names(out), (std::vector<std::string>{"__fn0_neg:Neg", "__fn0_n1:Abs", "__fn0_n2:Relu",
                                                        "__fn1_neg:Neg", "__fn1_n1:Abs", "__fn1_n2:Relu",
                                                        ":Identity"}));
  EXPECT_EQ(out.node(0).input(0), "x");
  EXPECT_EQ(out.node(0).output(0), "__fn0_t__1");
  EXPECT_EQ(out.node(1).output(0), "__fn0_u");
  EXPECT_EQ(out.node(2).output(0), "y");
  EXPECT_EQ(out.node(3).output(0), "__fn1_t");
  // Once every call is inlined, no function definitions remain in the output model.
  EXPECT_EQ((*r)->functions_size(), 0);
}

// Each case puts one call node and the listed functions into a fresh model, then expects failure.
// rfind(message, 0) == 0 checks that the error starts with the expected text, so later cases give
// only a prefix.
TEST(Inline, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<onnx::FunctionProto> functions;
    onnx::NodeProto call_node;
    const char* message;
  };
  // Overload "beta" on both the definition and its inner call makes the function call itself, and
  // the name is displayed as custom::F:beta.
  auto overloaded = function("custom", "F", {"a"}, {"b"}, {call("custom", "F", {"a"}, {"b"})});
  overloaded.set_overload("beta");
  overloaded.mutable_node(0)->set_overload("beta");
  // add_attribute declares the name alpha with no default value (defaults go in attribute_proto),
  // and Elu's alpha refers to it. A call without alpha must then fail.
  auto needs_attr = function("", "F", {"a"}, {"b"}, {node("Elu", {"a"}, {"b"})});
  needs_attr.add_attribute("alpha");
  auto* ref = needs_attr.mutable_node(0)->add_attribute();
  ref->set_name("alpha");
  ref->set_ref_attr_name("alpha");
  // The call carries the same overload so that it resolves to the overloaded definition.
  auto overloaded_call = call("custom", "F", {"x"}, {"y"}, "top");
  overloaded_call.set_overload("beta");
  const std::vector<Case> cases = {
      {"direct recursion", {function("", "F", {"a"}, {"b"}, {call("", "F", {"a"}, {"b"})})}, call("", "F", {"x"}, {"y"}),
       "illegal ONNX model: model-local function ai.onnx::F is recursive (call chain: ai.onnx::F -> ai.onnx::F). "
       "RULES #1: ONNX function bodies may reference other model-local functions but MUST NOT be recursive — "
       "inlining cannot terminate. Expected: break the cycle so no function transitively calls itself"},
      {"recursion through G",
       {function("", "F", {"a"}, {"b"}, {call("", "G", {"a"}, {"b"})}),
        function("", "G", {"a"}, {"b"}, {call("", "F", {"a"}, {"b"})})},
       call("", "F", {"x"}, {"y"}),
       "illegal ONNX model: model-local function ai.onnx::F is recursive (call chain: ai.onnx::F -> ai.onnx::G -> "
       "ai.onnx::F)."},
      {"overload display", {overloaded}, overloaded_call,
       "illegal ONNX model: model-local function custom::F:beta is recursive (call chain: custom::F:beta -> "
       "custom::F:beta)."},
      {"too many inputs", {function("", "F", {"a", "b"}, {"c"}, {node("Add", {"a", "b"}, {"c"})})},
       call("", "F", {"x", "x", "x"}, {"y"}),
       "illegal ONNX model: call to model-local function ai.onnx::F at node <::F (unnamed)> passes 3 input(s) but the "
       "function declares only 2. RULES #1: a function call may omit trailing optional inputs but must not supply "
       "more than are declared. Expected: remove the extra input(s) or fix the function signature"},
      {"missing required attribute", {needs_attr}, call("", "F", {"x"}, {"y"}, "site"),
       "illegal ONNX model: call to model-local function ai.onnx::F at node site is missing required attribute "
       "'alpha', and the function declares no default for it."},
  };
  for (const auto& c : cases) {
    auto m = model();
    *m.mutable_graph()->add_node() = c.call_node;
    for (const auto& f : c.functions) *m.add_functions() = f;
    auto r = inline_model_functions(m, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << "\n  got: " << r.error().message();
  }
}

// Every level calls the next one twice, so full expansion is far beyond the budget; the inliner
// must stop with a GraphBuild error naming the 1000000-node budget instead of expanding.
TEST(Inline, ExponentialExpansionFailsCleanly) {
  // F0 calls F1 twice, F1 calls F2 twice, ...: 2^40 nodes if expanded.
  auto m = model();
  *m.mutable_graph()->add_node() = call("", "F0", {"x"}, {"y"});
  constexpr int kLevels = 40;
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = "F" + std::to_string(i + 1);
    std::vector<onnx::NodeProto> body;
    // The last level gets a leaf body; otherwise it would call an undefined F40.
    if (i + 1 < kLevels) {
      body = {call("", next, {"a"}, {"t"}), call("", next, {"t"}, {"b"})};
    } else {
      body = {node("Neg", {"a"}, {"b"})};
    }
    *m.add_functions() = function("", "F" + std::to_string(i), {"a"}, {"b"}, body);
  }
  auto r = inline_model_functions(m, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoaderError::Kind::GraphBuild);
  EXPECT_NE(r.error().message().find("exceeds the budget of 1000000 inlined nodes"), std::string::npos)
      << r.error().message();
}

// Pass returns its own input a as an output, so the call's output x2 becomes an Identity alias of
// x. Elu's alpha refers to scale, which the call does not supply, so the 0.5 default from
// attribute_proto is filled in and the reference is cleared. The model imports ai.onnx at 13 and
// the function imports the default domain at 17; the test expects one ai.onnx entry at 17 plus the
// function's "extra" import.
TEST(Inline, AttributesAliasesAndImports) {
  auto m = model();
  m.mutable_opset_import(0)->set_domain("ai.onnx");
  m.mutable_opset_import(0)->set_version(13);
  auto f = function("lib", "Pass", {"a"}, {"a", "b"}, {node("Elu", {"a"}, {"b"})});
  auto* ref = f.mutable_node(0)->add_attribute();
  ref->set_name("alpha");
  ref->set_ref_attr_name("scale");
  auto* def = f.add_attribute_proto();
  def->set_name("scale");
  def->set_type(onnx::AttributeProto::FLOAT);
  def->set_f(0.5f);
  auto* o = f.add_opset_import();
  o->set_domain("");
  o->set_version(17);
  auto* lib = f.add_opset_import();
  lib->set_domain("extra");
  lib->set_version(2);
  *m.add_functions() = f;
  *m.mutable_graph()->add_node() = call("lib", "Pass", {"x"}, {"x2", "y"});
  auto r = inline_model_functions(m, nullptr);
  ASSERT_TRUE(r && *r) << r.error().message();
  const auto& g = (*r)->graph();
  // One node is the inlined Elu and the other is the alias Identity named __fn0_alias0, in that
  // order.
  ASSERT_EQ(g.node_size(), 2);
  EXPECT_EQ(g.node(0).attribute(0).f(), 0.5f);
  EXPECT_TRUE(g.node(0).attribute(0).ref_attr_name().empty());
  EXPECT_EQ(g.node(1).op_type(), "Identity");
  EXPECT_EQ(g.node(1).name(), "__fn0_alias0");
  EXPECT_EQ(g.node(1).input(0), "x");
  EXPECT_EQ(g.node(1).output(0), "x2");
  const auto& imports = (*r)->opset_import();
  ASSERT_EQ(imports.size(), 2);
  EXPECT_EQ(imports[0].domain(), "ai.onnx");
  EXPECT_EQ(imports[0].version(), 17);
  EXPECT_EQ(imports[1].domain(), "extra");
}

// KeepAll returns true for every call, so F stays a call node, yet the function list is still
// emptied. build_model_graph with a null filter inlines F into Neg and records it in
// graph.functions. G is defined under both "ai.onnx" and "", and the test expects it under the ""
// key in ambiguous_functions and absent from functions.
TEST(Inline, FilterKeepsCallsAndRegistryRecordsFunctions) {
  struct KeepAll : InlineFilter {
    bool keep_call(const orvik::ir::Node&, std::int64_t, std::span<const std::uint8_t>) const override { return true; }
  } keep;
  // relu_model gives x -> relu -> y; the call to F consumes y, and the graph output is renamed to
  // z to match.
  auto m = relu_model();
  *m.mutable_graph()->add_node() = call("", "F", {"y"}, {"z"});
  *m.mutable_graph()->mutable_output(0)->mutable_name() = "z";
  *m.add_functions() = function("", "F", {"a"}, {"b"}, {node("Neg", {"a"}, {"b"})});
  *m.add_functions() = function("ai.onnx", "G", {"a"}, {"b"}, {node("Neg", {"a"}, {"b"})});
  *m.add_functions() = function("", "G", {"a"}, {"b"}, {node("Abs", {"a"}, {"b"})});
  auto kept = inline_model_functions(m, &keep);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->graph().node(1).op_type(), "F");
  EXPECT_EQ((*kept)->functions_size(), 0);
  auto built = build_model_graph(m, nullptr);
  ASSERT_TRUE(built) << built.error().message();
  const auto& graph = built->first;
  EXPECT_TRUE(graph.functions.contains({"", "F"}));
  EXPECT_FALSE(graph.functions.contains({"", "G"}));
  EXPECT_TRUE(graph.ambiguous_functions.contains({"", "G"}));
  EXPECT_EQ(graph.node(orvik::ir::NodeId(1)).op_type, "Neg");
}

}  // namespace
