// Pipeline package load: the execution admission of a package's speculative block, decided while
// the package is loaded (tests/fixtures/tree_package.py), with its plan or its typed refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_files.hpp"
#include "engine/load/package_load.hpp"
#include "engine/load/runtime_state.hpp"
#include "engine/load/package_pipeline.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine {
namespace {

using test_files::read_file;

namespace fs = std::filesystem;
using turns::WorkflowExecutionAdmission;
using turns::WorkflowSessionError;

fs::path tree_package() { return fs::path(VANTRO_FIXTURES_DIR) / "tree-package"; }

// A copy of a package (the tree package unless named) whose document has `from` replaced by `to`
// (which must occur).
class EditedPackage {
 public:
  EditedPackage(const std::string& from, const std::string& to) : EditedPackage(tree_package(), from, to) {}
  EditedPackage(const fs::path& package, const std::string& from, const std::string& to,
                const std::string& document = "inference_metadata.json")
      : dir_(fs::temp_directory_path() / ("vantro-edited-package-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::copy(package, dir_);
    auto text = read_file(dir_ / document);
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the fixture document has no " + from);
    text.replace(at, from.size(), to);
    std::ofstream(dir_ / document, std::ios::binary | std::ios::trunc) << text;
  }
  ~EditedPackage() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(PackageLoad, CandidateTreePackageIsAdmittedWithItsPlan) {
  std::optional<WorkflowExecutionAdmission> admission;
  std::optional<WorkflowSessionError> refusal;
  auto package = load::load_pipeline_package(tree_package(), EngineDecodeBackend::Ort, &admission, &refusal);
  ASSERT_TRUE(package) << package.error().display();
  EXPECT_FALSE(refusal);
  EXPECT_EQ(package->component_artifacts.size(), 2u);
  ASSERT_TRUE(admission);
  const auto* tree = std::get_if<WorkflowExecutionAdmission::CandidateTree>(&admission->value);
  ASSERT_NE(tree, nullptr);
  const auto& plan = tree->plan;
  EXPECT_EQ(plan.proposer, "draft");
  EXPECT_EQ(plan.target, "verify");
  EXPECT_EQ(plan.topology_kind, turns::CandidateTreeTopologyKind::AncestorMask);
  EXPECT_EQ(plan.candidate_tokens_value, "draft.cand");
  EXPECT_EQ(plan.topology_value, "draft.mask");
  EXPECT_EQ(plan.verifier_output_value, "verify.logits");
  EXPECT_EQ(plan.accepted_path_binding, "package.accepted_path");
  EXPECT_EQ(plan.canonical_token_output, "tokens");
  EXPECT_EQ(plan.target_role_ports.at("position_ids"), "pos");
  EXPECT_EQ(plan.max_proposal_width, 3u);
  EXPECT_FALSE(plan.seam_in_loop_body);

  // The admission is optional for the caller.
  EXPECT_TRUE(load::load_pipeline_package(tree_package(), EngineDecodeBackend::Auto));
}

TEST(PackageLoad, RefusedExecutionFailsTheLoadWithItsTypedRefusal) {
  const std::string native =
      "backend Native is unsupported; the production candidate-tree executor uses the ORT component execution seam";
  const struct {
    const char* name;
    std::string from, to;  // an edit of the document; empty: none
    EngineDecodeBackend backend;
    std::string reason;  // of the typed refusal; empty: the load fails before admission
    std::string error;   // the start of the load's error
  } cases[] = {
      {"native backend", "", "", EngineDecodeBackend::Native, native, ""},
      {"role without a port", "\"position_ids\": \"pos\",", "", EngineDecodeBackend::Ort,
       "candidate-tree role 'position_ids' is absent for component 'verify'", ""},
      {"no tokens output", "\"role\": \"tokens\"", "\"role\": \"tensor\"", EngineDecodeBackend::Ort,
       "the workflow does not declare an output with role 'tokens' required for candidate-tree generation", ""},
      {"validation comes first", "\"version\": \"1\"", "\"version\": \"2\"", EngineDecodeBackend::Native, "",
       "Invalid argument: Invalid inference metadata: speculative.version '2' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EditedPackage> edited;
    if (!c.from.empty()) edited.emplace(c.from, c.to);
    const auto dir = edited ? edited->dir() : tree_package();
    std::optional<WorkflowExecutionAdmission> admission;
    std::optional<WorkflowSessionError> refusal =
        WorkflowSessionError{WorkflowSessionError::DFlashExecutionUnavailable{"stale"}};
    auto package = load::load_pipeline_package(dir, c.backend, &admission, &refusal);
    ASSERT_FALSE(package);
    EXPECT_FALSE(admission);
    if (c.reason.empty()) {
      EXPECT_EQ(package.error().display().substr(0, c.error.size()), c.error);
      EXPECT_TRUE(std::holds_alternative<WorkflowSessionError::DFlashExecutionUnavailable>(refusal->value));
      continue;
    }
    ASSERT_TRUE(refusal);
    const auto* typed = std::get_if<WorkflowSessionError::CandidateTreeExecutionUnavailable>(&refusal->value);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->version, "1");
    EXPECT_EQ(typed->reason, c.reason);
    EXPECT_EQ(package.error().display(), "Invalid argument: " + refusal->display());
    // Without slots the load fails the same way.
    EXPECT_EQ(load::load_pipeline_package(dir, c.backend).error().display(), package.error().display());
  }
}

// The load validates the document with the workflow pass, and a decoder's generation loop with the
// rules its decode core needs: each broken rule refuses Engine::load on both engine flavours.
TEST(PackageLoad, WorkflowRulesRefuseTheLoad) {
  const fs::path fixtures(VANTRO_FIXTURES_DIR);
  const struct {
    const char* name;
    fs::path package;
    std::string document, from, to, error;  // `error` occurs in the load's error
  } cases[] = {
      {"a generation loop without its stop component", fixtures / "workflow-package", "inference_metadata.json",
       "\"vantro.termination-predicate\"", "\"example.pick\"",
       "Invalid inference metadata: a `generation_eos` workflow loop must invoke a component declaring "
       "`vantro.termination-predicate` or `vantro.token-policy`; EOS is executable semantics, not an implicit "
       "model-family behavior"},
      {"an unbound decoder output", fixtures / "speculative" / "mtp-package", "inference_metadata.yaml",
       "\"hidden_states\": \"step.hidden_states\"", "\"unbound\": \"step.hidden_states\"",
       "Invalid inference metadata: pipeline.workflow.steps.nodes[0].body.nodes[0].outputs has unknown port "
       "'unbound'"},
      {"a stateless decoder's loop that the graph would stop", fixtures / "tiny-nokv-package", "inference_metadata.json",
       "\"termination\": \"generation_eos\"", "\"termination\": \"predicate\"",
       "this workflow's loop declares termination 'Predicate', but the runtime's token policy ends generation"},
      {"a loop that does not continue on the serving cell", fixtures / "tiny-kv-package", "inference_metadata.json",
       "\"continue_when\": \"active\"", "\"continue_when\": \"done\"",
       "this workflow's loop continues while 'done', but its serving contract names 'active' as the active cell; the "
       "runtime's token policy writes the serving cell, so a different predicate would never be updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine::load(c.package, EngineConfig{})) << "the fixture itself loads";
    EditedPackage edited(c.package, c.from, c.to, c.document);
    auto engine = Engine::load(edited.dir(), EngineConfig{});
    ASSERT_FALSE(engine);
    EXPECT_NE(engine.error().to_string().find(c.error), std::string::npos) << engine.error().to_string();
  }
}

// A refused execution form reaches both the workflow pipeline load and Engine::load as the typed
// refusal itself: same variant, same text, no prefix.
TEST(PackageLoad, TypedRefusalReachesTheEngineUnchanged) {
  const auto session_config = ort::default_session_config(runtime_config::RuntimeConfig{});
  const struct {
    const char* name;
    std::string from, to;
    EngineDecodeBackend backend;
    bool pipeline_load;  // load_workflow_pipeline reaches the package (it refuses Native itself)
  } cases[] = {
      {"native backend", "", "", EngineDecodeBackend::Native, false},
      {"role without a port", "\"position_ids\": \"pos\",", "", EngineDecodeBackend::Ort, true},
      {"no tokens output", "\"role\": \"tokens\"", "\"role\": \"tensor\"", EngineDecodeBackend::Ort, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EditedPackage> edited;
    if (!c.from.empty()) edited.emplace(c.from, c.to);
    const auto dir = edited ? edited->dir() : tree_package();
    std::optional<WorkflowSessionError> refusal;
    ASSERT_FALSE(load::load_pipeline_package(dir, c.backend, nullptr, &refusal));
    ASSERT_TRUE(refusal);
    const auto expect_refusal = [&](const EngineError& error) {
      const auto* typed = error.cause<WorkflowSessionError>();
      ASSERT_NE(typed, nullptr) << error.to_string();
      EXPECT_EQ(typed->value.index(), refusal->value.index());
      EXPECT_EQ(error.to_string(), refusal->display());
    };
    EngineConfig config;
    config.decode_backend = c.backend;
    auto engine = Engine::load(dir, config);
    ASSERT_FALSE(engine);
    expect_refusal(engine.error());
    if (c.pipeline_load) {
      auto loaded = workflow::load_workflow_pipeline(dir, config, session_config);
      ASSERT_FALSE(loaded);
      expect_refusal(loaded.error());
    }
  }
}

// The pipeline keeps the admission the package load stored; it is not admitted a second time.
TEST(PackageLoad, PipelineKeepsThePackageLoadAdmission) {
  std::optional<WorkflowExecutionAdmission> admission;
  ASSERT_TRUE(load::load_pipeline_package(tree_package(), EngineDecodeBackend::Ort, &admission));
  ASSERT_TRUE(admission);
  auto loaded = workflow::load_workflow_pipeline(tree_package(), EngineConfig{},
                                                 ort::default_session_config(runtime_config::RuntimeConfig{}));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const auto* kept = std::get_if<WorkflowExecutionAdmission::CandidateTree>(&loaded->admission.value);
  const auto* fresh = std::get_if<WorkflowExecutionAdmission::CandidateTree>(&admission->value);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(kept->plan.proposer, fresh->plan.proposer);
  EXPECT_EQ(kept->plan.target_role_ports, fresh->plan.target_role_ports);
}

// A package's pipeline holds a second reference to the runtime the load built (ports kept, decoded
// models released); a pipeline set up from a declaration alone holds none.
TEST(PackageLoad, PipelineSharesThePackageRuntime) {
  auto loaded = workflow::load_workflow_pipeline(fs::path(VANTRO_FIXTURES_DIR) / "workflow-package", EngineConfig{},
                                                 ort::default_session_config(runtime_config::RuntimeConfig{}));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(loaded->runtime);
  EXPECT_EQ(loaded->pipeline->shared_components.get(), loaded->runtime.get());
  EXPECT_EQ(loaded->runtime->component_ports.size(), 3u);
  EXPECT_TRUE(loaded->runtime->component_models.empty());
  // Counted from the decoded models, the weights are what their files give.
  std::uint64_t from_files = 0;
  for (const auto& [name, path] : loaded->runtime->package.component_artifacts) from_files += ort::model_weight_bytes(path);
  EXPECT_EQ(loaded->weight_bytes, from_files);
  EXPECT_GT(from_files, 0u);
  auto bare = workflow::setup_workflow_pipeline(loaded->pipeline->spec);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_FALSE((*bare)->shared_components);
}

}  // namespace
}  // namespace vantro::engine

namespace {
// A candidate-tree package loads as a workflow engine and its requests reach the candidate-tree
// driver, which asks for the package's application input before any component runs.
TEST(PipelinePackageEngine, CandidateTreeRequestsReachTheirDriver) {
  auto engine = vantro::engine::Engine::load(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tree-package",
                                             vantro::engine::EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  vantro::engine::GenerateOptions options;
  options.max_new_tokens = 6;
  auto r = engine->generate(vantro::engine::GenerateRequest{options, vantro::engine::PromptTokens{{1, 2, 3, 4}}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "required workflow package input 'application.context' was not supplied");
}

// The proposer and target of a candidate-tree package run one after the other with static ports,
// which would make them an island; they stay separate invocations for the tree host.
TEST(PipelinePackageEngine, CandidateTreeComponentsAreNotFused) {
  auto loaded = vantro::engine::workflow::load_workflow_pipeline(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tree-package",
                                                 vantro::engine::EngineConfig{},
                                                 vantro::ort::default_session_config(vantro::runtime_config::RuntimeConfig{}));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->pipeline->islands.items.empty());
}
}  // namespace
