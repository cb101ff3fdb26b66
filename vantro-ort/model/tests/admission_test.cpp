/*
 * Tests package admission of ONNX workflow components against graphs that are written into a
 * temporary directory. Models writes the fixture graphs for a test. Each table case builds a fresh
 * Scenario from a base factory and applies its own edit. run_table then resolves component graphs
 * to file paths, calls admit_workflow_components, and checks either success or the exact error
 * text. Tables cover model inspection, declared port contracts, overridable contracts, invocation
 * bindings, shared speculative initializers and DFlash dataflow. The last two tests call the
 * loader's inspection and dtype helpers directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "loader/admission.hpp"
#include "model_builder.hpp"
#include "support.hpp"
#include "vantro/ort/admission.hpp"

namespace vantro::ort {
namespace {

namespace fs = std::filesystem;
namespace md = vantro::metadata;
using test::ModelBuilder;
using test::TempDir;

// The component graphs of the tables, written once per test.
struct Models {
  TempDir dir;
  // Maps a model key such as "enc" to its written file. run_table resolves Scenario::graphs values
  // through this map.
  std::map<std::string, fs::path> paths;

  Models() {
    // enc: ids (int64 [batch, 64]) and the initializer-backed w feed hidden (float [b, 64]).
    ModelBuilder enc;
    // Dtype codes 7 and 1 are the int64 and float named in the comment above. The output's first
    // axis is the symbolic "b", which OverridableContracts matches against r8's fixed 8.
    enc.input("ids", 7, {std::string("batch"), 64})
        .input("w", 1, {64, 64})
        .initializer("w", 4096)
        .output("hidden", 1, {std::string("b"), 64})
        .node("MatMul", {"ids", "w"}, {"hidden"});
    add("enc", enc);
    ModelBuilder r8;
    // r8 and r16 differ only in the second axis of state: 64 in r8, 16 in r16. The "extents
    // differ" case depends on this.
    r8.input("tokens", 7, {std::string("n"), 64}).output("state", 1, {8, 64}).node("Identity", {"tokens"}, {"state"});
    add("r8", r8);
    ModelBuilder r16;
    r16.input("tokens", 7, {std::string("n"), 64}).output("state", 1, {8, 16}).node("Identity", {"tokens"}, {"state"});
    add("r16", r16);
    ModelBuilder loop;
    // The same name s is both the input and the output, which the "port both ways" case needs.
    loop.input("s", 1, {1}).output("s", 1, {1});
    add("loop", loop);
    // proposer: every block input feeds cand, but the attention mask only feeds aux.
    ModelBuilder proposer;
    for (const char* in : {"cond", "noise", "masked", "pos", "mask", "proj"}) proposer.input(in, 1, {1});
    proposer.output("cand", 7, {1}).output("probs", 1, {1}).output("aux", 1, {1});
    // Sum leaves out mask, so mask reaches only aux and never cand or probs.
    proposer.node("Sum", {"cond", "noise", "masked", "pos", "proj"}, {"cand"})
        .node("Identity", {"cand"}, {"probs"})
        .node("Identity", {"mask"}, {"aux"});
    add("proposer", proposer);
    // target: emb feeds f1 and f2, not f3; head feeds logits; 12 initializers in all.
    ModelBuilder target;
    target.input("ids", 7, {1}).output("f1", 1, {1}).output("f2", 1, {1}).output("f3", 1, {1}).output("logits", 1, {1});
    // f3 comes from ids alone and never sees emb, while head feeds only logits.
    target.node("Gather", {"emb", "ids"}, {"f1"})
        .node("Identity", {"f1"}, {"f2"})
        .node("Identity", {"ids"}, {"f3"})
        .node("MatMul", {"f2", "head"}, {"logits"});
    target.initializer("emb", 1).initializer("head", 1);
    // Ten filler initializers bring the total to 12. The rejection message then lists eight names
    // (emb, head, z0 to z5) followed by "... (12 total)".
    for (int i = 0; i < 10; ++i) target.initializer("z" + std::to_string(i), 1);
    add("target", target);
  }
  void add(const std::string& name, const ModelBuilder& m) {
    // Each model is written as "<key>.onnx" inside dir.
    paths[name] = dir.path() / (name + ".onnx");
    m.write(paths[name]);
  }
};

md::TensorContract contract(std::string dtype, std::vector<md::TensorDimension> shape) {
  md::TensorContract c;
  c.dtype = std::move(dtype);
  c.shape = std::move(shape);
  return c;
}

md::WorkflowComponent onnx_component() {
  md::WorkflowComponent c;
  c.implementation = md::OnnxImplementation{};
  return c;
}

// An invocation with no output bindings by default.
md::InvokeStep invoke(std::string component, md::StringMap inputs, md::StringMap outputs = {}) {
  return md::InvokeStep{std::move(component), std::move(inputs), std::move(outputs)};
}

// One admission: the workflow, the ONNX component map (component name -> model of `Models`) and
// an optional speculative contract.
struct Scenario {
  md::WorkflowSpecWire workflow;
  std::map<std::string, std::string> graphs;
  std::optional<md::SpeculativeContract> speculative;
};

struct AdmissionCase {
  const char* name;
  std::function<void(Scenario&)> edit;
  // An empty error means the case must be admitted.
  std::string error;  // empty: admitted; "{path:x}" stands for the path of model x
};

void run_table(const Models& models, const std::function<Scenario()>& base, const std::vector<AdmissionCase>& cases) {
  for (const auto& c : cases) {
    // A fresh Scenario is built for each case, so one case's edit never leaks into the next.
    Scenario s = base();
    c.edit(s);
    std::map<std::string, fs::path> components;
    for (const auto& [name, model] : s.graphs) {
      auto it = models.paths.find(model);
      // A graph value that is not a Models key is used as a file name in dir. This lets Inspection
      // point at files it writes itself, or at files that do not exist.
      components[name] = it == models.paths.end() ? models.dir.path() / model : it->second;
    }
    // The speculative contract is passed as a pointer, or null when the scenario has none.
    auto r = admit_workflow_components(s.workflow, components, s.speculative ? &*s.speculative : nullptr);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so r.error() is reached
      // only when r holds an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
      continue;
    }
    std::string expected = c.error;
    // Expands each placeholder in place. For "{path:none.onnx}", at+6 skips "{path:" and yields
    // "none.onnx". All end-at+1 characters, braces included, become dir/none.onnx. The search
    // restarts from the beginning because the inserted path contains no placeholder.
    for (auto at = expected.find("{path:"); at != std::string::npos; at = expected.find("{path:")) {
      const auto end = expected.find('}', at);
      const std::string model = expected.substr(at + 6, end - at - 6);
      expected.replace(at, end - at + 1, (models.dir.path() / model).string());
    }
    // ASSERT aborts the whole test, so the remaining cases are skipped once an expected rejection
    // is admitted.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "Invalid argument: " + expected) << c.name;
  }
}

Scenario single_encoder() {
  Scenario s;
  auto enc = onnx_component();
  // The declared ids port matches enc's int64 [batch, 64] input exactly.
  enc.ports.inputs["ids"] = contract("int64", {std::string("batch"), std::uint64_t{64}});
  s.workflow.components["enc"] = enc;
  s.graphs["enc"] = "enc";
  s.workflow.steps.push_back(invoke("enc", {{"ids", "prompt"}}, {{"hidden", "h"}}));
  return s;
}

TEST(Admission, Inspection) {
  Models models;
  ModelBuilder no_graph;
  // The model proto keeps no graph at all, which the "no graph" case relies on.
  no_graph.model().clear_graph();
  no_graph.write(models.dir.path() / "nograph.onnx");
  ModelBuilder unnamed_in;
  unnamed_in.input("", 1, {1});
  unnamed_in.write(models.dir.path() / "unnamed_in.onnx");
  ModelBuilder unnamed_out;
  unnamed_out.output("", 1, {1});
  unnamed_out.write(models.dir.path() / "unnamed_out.onnx");
  ModelBuilder bad_type;
  // Code 27 is the dtype the "dtype out of range" case expects to be rejected.
  bad_type.input("x", 27, {1});
  bad_type.write(models.dir.path() / "bad_type.onnx");
  ModelBuilder untyped;
  // The output y is declared without a tensor type.
  untyped.untyped_output("y");
  untyped.write(models.dir.path() / "untyped.onnx");
  // Builds an edit that points component enc at another model file.
  const auto with_graph = [](std::string file) { return [file](Scenario& s) { s.graphs["enc"] = file; }; };
  // The shared suffix of the rejections whose advice is to regenerate the graph and sidecar.
  const std::string fix = ". How to fix: regenerate the package with a valid ONNX graph and native sidecar for component 'enc'";
  run_table(models, single_encoder,
            {
                {"admitted", [](Scenario&) {}, ""},
                {"missing file", with_graph("none.onnx"),
                 "package admission rejected component 'enc': the ONNX model could not be read: No such file or "
                 "directory at model path '{path:none.onnx}'" + fix},
                {"no graph", with_graph("nograph.onnx"),
                 "package admission rejected component 'enc': the retained ONNX protobuf has no graph at model path "
                 "'{path:nograph.onnx}'" + fix},
                {"unnamed input", with_graph("unnamed_in.onnx"),
                 "package admission rejected component 'enc': an ONNX graph input is unnamed at model path "
                 "'{path:unnamed_in.onnx}', so the pipeline cannot bind it. How to fix: regenerate the graph with "
                 "explicit input names and a matching native sidecar"},
                {"unnamed output", with_graph("unnamed_out.onnx"),
                 "package admission rejected component 'enc': an ONNX graph output is unnamed at model path "
                 "'{path:unnamed_out.onnx}', so dataflow cannot reference it. How to fix: regenerate the graph with "
                 "explicit output names and a matching native sidecar"},
                {"dtype out of range", with_graph("bad_type.onnx"),
                 "package admission rejected component 'enc': ONNX graph input 'x' declares unsupported tensor dtype "
                 "27 at model path '{path:bad_type.onnx}'" + fix},
                {"untyped output", with_graph("untyped.onnx"),
                 "package admission rejected component 'enc': ONNX graph output 'y' does not declare a tensor type at "
                 "model path '{path:untyped.onnx}'" + fix},
            });
}

TEST(Admission, InspectionOfUndecodableBytes) {
  Models models;
  // Writes a few bytes that must fail protobuf decoding. Only the message prefix is compared,
  // because the decoder's own text follows the colon.
  std::ofstream(models.dir.path() / "junk.onnx", std::ios::binary) << "\x0a\xff\xff\xff\xff";
  auto r = loader::inspect_component_model("enc", models.dir.path() / "junk.onnx");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with(
      "Invalid argument: package admission rejected component 'enc': the ONNX protobuf could not be decoded: "))
      << r.error().display();
}

TEST(Admission, DeclaredPorts) {
  Models models;
  // Builds an edit that replaces enc's declared ids contract.
  const auto ids = [](md::TensorContract c) { return [c](Scenario& s) { s.workflow.components["enc"].ports.inputs["ids"] = c; }; };
  run_table(models, single_encoder,
            {
                {"spaced upper-case dtype", ids(contract(" INT64 ", {std::string("b"), std::uint64_t{64}})), ""},
                {"any axes", ids(contract("i64", {md::AnyDim{}, md::AnyDim{}})), ""},
                {"unknown port", [](Scenario& s) { s.workflow.components["enc"].ports.outputs["logits"] = contract("f32", {}); },
                 "workflow component 'enc' declares output port 'logits', but the ONNX graph does not expose it"},
                {"unsupported dtype", ids(contract("long", {})), "workflow component 'enc' input 'ids' has unsupported dtype 'long'"},
                {"dtype differs", ids(contract("fp16", {})),
                 "workflow component 'enc' input 'ids' declares dtype float16, but the ONNX graph exposes int64"},
                {"rank differs", ids(contract("int64", {std::uint64_t{1}})),
                 "workflow component 'enc' input port 'ids' declares required shape [Fixed(1)] (rank 1), but the ONNX "
                 "graph exposes rank 2"},
                {"axis differs", ids(contract("int64", {std::uint64_t{1}, std::uint64_t{32}})),
                 "workflow component 'enc' input port 'ids' required shape [Fixed(1), Fixed(32)], but axis 1 declares "
                 "32 and the ONNX graph exposes 64"},
                {"not inspected", [](Scenario& s) { s.graphs.clear(); }, "workflow ONNX component 'enc' has no inspected model"},
            });
}

// x is overridable with contract c/1 (in -> ids, out -> hidden); r replaces it.
Scenario overridable() {
  Scenario s;
  auto x = onnx_component();
  // Only x is overridable. r shares x's contract id and version, which makes it x's replacement.
  x.application_overridable = true;
  x.contract = md::ComponentContract{};
  x.contract->id = "c";
  x.contract->version = "1";
  // Bindings map semantic port names to graph tensor names: in to ids and out to hidden on enc.
  x.contract->bindings = {{"in", "ids"}, {"out", "hidden"}};
  auto r = onnx_component();
  r.contract = md::ComponentContract{};
  r.contract->id = "c";
  r.contract->version = "1";
  r.contract->bindings = {{"in", "tokens"}, {"out", "state"}};
  s.workflow.components["x"] = x;
  s.workflow.components["r"] = r;
  // x runs on enc and r on r8, so out compares hidden [b, 64] with state [8, 64].
  s.graphs = {{"x", "enc"}, {"r", "r8"}};
  s.workflow.steps.push_back(invoke("x", {{"ids", "prompt"}}, {{"hidden", "h"}}));
  return s;
}

TEST(Admission, OverridableContracts) {
  Models models;
  run_table(models, overridable,
            {
                {"known against unknown axis", [](Scenario&) {}, ""},
                {"other version is no replacement", [](Scenario& s) {
                   // With version 2, r no longer replaces x, so r16's mismatched state is never
                   // compared and the case is admitted.
                   s.workflow.components["r"].contract->version = "2";
                   s.graphs["r"] = "r16";
                 }, ""},
                {"no contract", [](Scenario& s) { s.workflow.components["x"].contract.reset(); },
                 "overridable component 'x' has no versioned contract"},
                {"no model", [](Scenario& s) { s.graphs.erase("x"); s.workflow.components["x"].implementation = md::BindingImplementation{}; },
                 "overridable component 'x' has no inspected ONNX model"},
                {"replacement lacks port", [](Scenario& s) { s.workflow.components["r"].contract->bindings.erase("out"); },
                 "replacement component 'r' lacks semantic port 'out' required by 'x'"},
                {"port both ways", [](Scenario& s) {
                   // loop exposes s as both input and output, so binding s is rejected as
                   // ambiguous.
                   s.graphs["r"] = "loop";
                   s.workflow.components["r"].contract->bindings = {{"in", "s"}, {"out", "s"}};
                 }, "component 'r' semantic port 'in' binds 's', which is not exactly one ONNX input or output"},
                {"extents differ", [](Scenario& s) { s.graphs["r"] = "r16"; },
                 "replacement component 'r' semantic port 'out' is incompatible with 'x'"},
            });
}

TEST(Admission, Invocations) {
  Models models;
  // Builds an edit that replaces the workflow with this single step.
  const auto step = [](md::WorkflowStep st) { return [st](Scenario& s) { s.workflow.steps = {st}; }; };
  md::BranchStep branch;
  // The case "a" is valid and only the default invokes ghost, so the error shows the default is
  // checked too.
  branch.cases["a"] = md::WorkflowStep(invoke("enc", {{"ids", "p"}}));
  branch.default_step = md::Box<md::WorkflowStep>(md::WorkflowStep(invoke("ghost", {})));
  md::LoopStep loop;
  // The setup binds ids and passes, while the body omits it. The reported error therefore comes
  // from the body.
  loop.setup = {md::WorkflowStep(invoke("enc", {{"ids", "p"}}))};
  loop.steps = {md::WorkflowStep(invoke("enc", {}))};
  run_table(models, single_encoder,
            {
                {"initializer-backed input unbound, no outputs", step(invoke("enc", {{"ids", "p"}})), ""},
                {"emit skipped", step(md::EmitStep{}), ""},
                {"unknown component", step(invoke("ghost", {})), "workflow invokes unknown component 'ghost'"},
                {"plain input unbound", step(invoke("enc", {})), "workflow invocation of 'enc' is missing input port 'ids'"},
                {"unknown output", step(invoke("enc", {{"ids", "p"}}, {{"logits", "l"}})),
                 "workflow invocation of 'enc' binds unknown output port 'logits'"},
                {"branch default after cases", step(branch), "workflow invokes unknown component 'ghost'"},
                {"loop body after setup", step(loop), "workflow invocation of 'enc' is missing input port 'ids'"},
            });
  // In the overridable scenario an invocation of x is checked against r through the contract
  // bindings.
  run_table(models, overridable,
            {
                {"mapped to the replacement", [](Scenario&) {}, ""},
                {"port outside the contract", step(invoke("x", {{"ids", "p"}, {"w", "q"}})),
                 "overridable component 'x' invocation port 'w' is not covered by its semantic contract ABI"},
                {"replacement checked first", step(invoke("x", {})), "workflow invocation of 'r' is missing input port 'tokens'"},
                {"direction differs", [](Scenario& s) {
                   // extra binds w, an input on enc, and state, an output on r8. The directions
                   // disagree.
                   s.workflow.components["x"].contract->bindings["extra"] = "w";
                   s.workflow.components["r"].contract->bindings["extra"] = "state";
                   s.workflow.steps = {md::WorkflowStep(invoke("x", {{"w", "p"}}))};
                 }, "replacement component 'r' semantic port 'extra' is incompatible with 'x'"},
            });
}

// The admitted DFlash contract between proposer and target. attention_mask_input is cond here
// because cond feeds cand, and cases swap in mask to break that.
md::SpeculativeContract dflash_contract() {
  md::SpeculativeContract c;
  c.proposer = "proposer";
  c.target = "target";
  md::DflashFlatBlockProposal d;
  d.conditioning->proposer_input = "cond";
  // f1 and f2 both depend on emb, so the base contract passes the embedding-reach check.
  d.conditioning->sources = {md::SpeculativeValueRef{"target", "f1"}, md::SpeculativeValueRef{"target", "f2"}};
  d.block->noise_embeddings_input = "noise";
  d.block->masked_positions_input = "masked";
  d.block->position_ids_input = "pos";
  d.block->attention_mask_input = "cond";
  d.outputs->candidate_tokens = "cand";
  d.shared_weights->input_embedding = md::TokenEmbeddingSource{"target", "emb", std::nullopt};
  d.shared_weights->output_projection.component = "target";
  d.shared_weights->output_projection.initializer = "head";
  d.shared_weights->output_projection.proposer_input = "proj";
  c.proposal_execution = d;
  c.verification.target_output = md::SpeculativeValueRef{"target", "logits"};
  return c;
}

Scenario speculative() {
  Scenario s;
  // No workflow steps or components are declared, so only the speculative contract is under test.
  s.graphs = {{"proposer", "proposer"}, {"target", "target"}};
  s.speculative = dflash_contract();
  return s;
}

md::DflashFlatBlockProposal& dflash(Scenario& s) {
  // std::get throws std::bad_variant_access when a case has already replaced proposal_execution
  // with another alternative.
  return std::get<md::DflashFlatBlockProposal>(s.speculative->proposal_execution);
}

TEST(Admission, SpeculativeInitializers) {
  Models models;
  run_table(models, speculative,
            {
                {"admitted", [](Scenario&) {}, ""},
                {"wrong embedding name", [](Scenario& s) { dflash(s).shared_weights->input_embedding.table = "embed"; },
                 "package admission rejected speculative DFlash input_embedding.table: 'embed' is not an initializer of "
                 "target component 'target'. Shared speculative weights are immutable target relationships, not names "
                 "the runtime may guess or duplicate. How to fix: emit the exact target initializer name (declared "
                 "initializers: emb, head, z0, z1, z2, z3, z4, z5, ... (12 total))"},
                {"projection owner without model", [](Scenario& s) { dflash(s).shared_weights->output_projection.component = "p2"; },
                 "package admission rejected speculative DFlash output_projection.initializer: component 'p2' has no "
                 "inspected ONNX model, so initializer 'head' cannot be resolved. How to fix: name the speculative "
                 "target ONNX component that owns the initializer"},
                {"chained token embedding", [](Scenario& s) {
                   md::ChainedProposal chained;
                   // A chained token embedding on proposer, whose graph has no initializers, so
                   // the message lists none.
                   chained.token_embedding = md::TokenEmbeddingSource{"proposer", "table", std::nullopt};
                   s.speculative->proposal_execution = chained;
                 }, "package admission rejected speculative token_embedding.table: 'table' is not an initializer of "
                    "target component 'proposer'. Shared speculative weights are immutable target relationships, not "
                    "names the runtime may guess or duplicate. How to fix: emit the exact target initializer name "
                    "(declared initializers: none)"},
                {"other proposals unchecked", [](Scenario& s) { s.speculative->proposal_execution = md::ChainedProposal{}; }, ""},
            });
}

TEST(Admission, DFlashDataflow) {
  Models models;
  run_table(models, speculative,
            {
                {"mask feeds only an unrelated output", [](Scenario& s) { dflash(s).block->attention_mask_input = "mask"; },
                 "package admission rejected DFlash block.attention_mask_input port 'mask' on proposer 'proposer': the "
                 "ONNX graph does not connect this required semantic input to candidate output 'cand'; decorative or "
                 "unused DFlash inputs would make the declared block semantics false. Connect the input into the "
                 "proposer computation that produces the declared candidates/probabilities."},
                {"suffix names the probabilities", [](Scenario& s) {
                   dflash(s).block->attention_mask_input = "mask";
                   // Declaring probs only adds it to the message. probs derives from cand, not
                   // mask, so the input is still rejected.
                   dflash(s).outputs->proposal_probabilities = "probs";
                 }, "package admission rejected DFlash block.attention_mask_input port 'mask' on proposer 'proposer': "
                    "the ONNX graph does not connect this required semantic input to candidate output 'cand' or "
                    "probability output 'probs'; decorative or unused DFlash inputs would make the declared block "
                    "semantics false. Connect the input into the proposer computation that produces the declared "
                    "candidates/probabilities."},
                {"embedding reaches two of three", [](Scenario& s) {
                   // f3 depends on ids alone, so emb reaches two of the three conditioning
                   // outputs.
                   dflash(s).conditioning->sources.push_back(md::SpeculativeValueRef{"target", "f3"});
                 }, "package admission rejected DFlash input_embedding.table initializer 'emb' on target 'target': it "
                    "does not reach declared conditioning output(s) [f3]. A shared token embedding must participate in "
                    "the target features the proposer consumes, not exist only as decorative initializer metadata."},
                {"head misses the verifier", [](Scenario& s) { s.speculative->verification.target_output.output = "f3"; },
                 "package admission rejected DFlash output_projection.initializer 'head' on target 'target': it does "
                 "not reach verifier output 'f3'. The declared shared LM head must be consumed by both target "
                 "verification and proposer projection dataflow."},
                {"proposer not inspected", [](Scenario& s) { s.speculative->proposer = "p9"; },
                 "DFlash proposer 'p9' has no inspected ONNX graph"},
            });
}

TEST(Admission, DtypeSpellings) {
  const struct {
    const char* text;
    std::optional<std::int32_t> code;
  } cases[] = {{"float", 1}, {"\u00a0Fp8_E4M3FN\n", 17}, {"i2", 26}, {"bool", 9}, {"long", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(loader::declared_dtype_code(c.text), c.code) << c.text;
  // Maps the code back to its lower-case ONNX type name.
  EXPECT_EQ(loader::onnx_type_name(18), "float8_e4m3fnuz");
}

}  // namespace
}  // namespace vantro::ort
