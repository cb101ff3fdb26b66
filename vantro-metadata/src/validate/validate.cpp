// The validation entry, the tool-protocol checks and the schema-version gating.
#include "vantro/metadata/validate.hpp"

#include <fmt/format.h>

#include "steps.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"

namespace vantro::metadata {

namespace {

// A value that trims to empty under strings::trim_unicode counts as blank, not only the empty
// string.
bool blank(std::string_view s) { return strings::trim_unicode(s).empty(); }

// Gives the literal "<absent>" when no schema_version was written, so messages can still quote
// what the author declared.
std::string authored_text(const InferenceMetadata& doc) {
  return doc.schema_version ? *doc.schema_version : std::string("<absent>");
}

const std::string kTokenContextContract = "vantro.token-context";

// A group counts as compressed attention if its kind says so, or if it has any properties, or if
// any port alias on any component carries one of the four compressed or index roles.
bool compressed_attention_group(const StateGroupContract& g) {
  if (g.kind == StateKind::CompressedAttention || g.properties) return true;
  for (const auto& [component, aliases] : g.ports)
    for (const auto& [name, alias] : aliases)
      if (alias.role && (*alias.role == StatePortRole::CompressedKv || *alias.role == StatePortRole::CompressionCarry ||
                         *alias.role == StatePortRole::IndexKey || *alias.role == StatePortRole::IndexCarry))
        return true;
  return false;
}

// The candidates of the v1.1 padding and ownership-chain check: a label and a contract each.
struct Candidate {
  // Human-readable place name used in the message, e.g. "workflow input 'ids'".
  std::string label;
  // Borrowed from the document; each candidate is only used within the v11_phrase call that builds
  // it.
  const TensorContract* contract;
};

template <class Outputs>
void add_preprocessing_candidates(std::vector<Candidate>& out, const Outputs& outputs, std::string_view kind) {
  for (const auto& o : outputs)
    if (o.contract) out.push_back({fmt::format("preprocessing.{} output '{}'", kind, o.name), &*o.contract});
}

// Returns the first v1.1-only construct it finds, or nullopt if there is none. The order is:
// preprocessing.video, then batch_capacity on any component, then padding or a token_packed chain
// on the candidates. The candidates are taken in the order image and audio preprocessing outputs,
// then workflow inputs, outputs, state and component ports. Because of this order, a component
// with batch_capacity is reported ahead of padding on an image output.
std::optional<std::string> v11_phrase(const InferenceMetadata& doc) {
  if (doc.preprocessing && doc.preprocessing->video) return "declares preprocessing.video";
  std::vector<Candidate> candidates;
  if (doc.preprocessing && doc.preprocessing->image)
    add_preprocessing_candidates(candidates, doc.preprocessing->image->outputs, "image");
  if (doc.preprocessing && doc.preprocessing->audio)
    add_preprocessing_candidates(candidates, doc.preprocessing->audio->outputs, "audio");
  if (doc.pipeline) {
    const auto& w = doc.pipeline->workflow;
    for (const auto& [name, c] : w.components)
      if (c.batch_capacity) return fmt::format("declares batch_capacity on workflow component '{}'", name);
    for (const auto& [name, i] : w.inputs) candidates.push_back({fmt::format("workflow input '{}'", name), &i.contract});
    for (const auto& [name, o] : w.outputs)
      candidates.push_back({fmt::format("workflow output '{}'", name), &o.contract});
    for (const auto& [name, s] : w.state) candidates.push_back({fmt::format("workflow state '{}'", name), &s.contract});
    for (const auto& [name, c] : w.components) {
      for (const auto& [port, contract] : c.ports.inputs)
        candidates.push_back({fmt::format("workflow component '{}' {} '{}'", name, "input", port), &contract});
      for (const auto& [port, contract] : c.ports.outputs)
        candidates.push_back({fmt::format("workflow component '{}' {} '{}'", name, "output", port), &contract});
    }
  }
  // For each candidate, padding is tested before the packed chain, so a contract with both is
  // reported for padding.
  for (const auto& c : candidates) {
    if (!c.contract->padding.empty()) return "declares padding on " + c.label;
    const auto* packed = std::get_if<TokenPacked>(&c.contract->batch_layout);
    // Only a token_packed layout with at least one level counts; an empty level list is allowed
    // before v1.1.
    if (packed && !packed->levels.empty()) return "declares a token_packed ownership chain on " + c.label;
  }
  return std::nullopt;
}

}  // namespace

// Runs only when a package with a tool_protocol is present; identity and version are checked on
// their own, so one call can append two findings.
void check_tool_protocol(const InferenceMetadata& doc, Findings& out) {
  if (!doc.package || !doc.package->tool_protocol) return;
  const auto& tp = *doc.package->tool_protocol;
  if (blank(tp.identity))
    out.emplace_back(
        "package.tool_protocol.identity must name one exact non-empty protocol identity; omit tool_protocol when the "
        "package does not support tools");
  if (blank(tp.version))
    out.emplace_back(
        "package.tool_protocol.version must name one exact non-empty protocol version; specify the version whose "
        "rendering and envelope semantics the package uses");
}

// Requires `v` to be a parsed version the build supports; run_validation calls it only in that
// case. `vt` is the canonical text of the version and `text` is what was written, so messages show
// both.
void gate_schema_version(const InferenceMetadata& doc, const SchemaVersion& v, Findings& out) {
  const std::string vt = schema_version_text(v), text = authored_text(doc);
  const WorkflowSpecWire* w = doc.pipeline ? &doc.pipeline->workflow : nullptr;

  // Compressed-attention state groups: the first offending group only.
  if (w && w->serving)
    for (const auto& [name, group] : w->serving->state_service.groups)
      if (compressed_attention_group(group)) {
        // require_schema_feature yields an optional finding, appended only when one is returned.
        if (auto m = require_schema_feature(v, SchemaFeature::CompressedAttentionGroups,
                                            "pipeline.workflow.serving.state_service.groups." + name))
          out.push_back(std::move(*m));
        // Stops at the first compressed group whether or not it produced a finding, so at most one
        // message comes from this loop.
        break;
      }

  if (w) {
    const std::string loc = "pipeline.workflow.publication_mode";
    const auto min = schema_feature_minimum(SchemaFeature::TransactionPublication);
    // The field is required from the feature's minimum version onward and forbidden below it. If v
    // equals the minimum and the field is missing, this branch reports it; if v is below the
    // minimum and the field is written, the else branch reports it.
    if (!(v < min) && !w->publication_mode_written)
      out.push_back(fmt::format("{} is required in authored schema version {}; {} begin at schema version {}. {}.",
                                loc, vt, schema_feature_description(SchemaFeature::TransactionPublication),
                                schema_version_text(min),
                                "Declare `publication_mode: commit_only` or `publication_mode: provisional_revisions`"));
    else if (v < min && w->publication_mode_written)
      if (auto m = require_schema_feature(v, SchemaFeature::TransactionPublication, loc)) out.push_back(std::move(*m));

    // Output families: required from v1.5, not legal before.
    const auto families = schema_feature_minimum(SchemaFeature::OutputFamilies);
    // Applies the same rule for each declared output: on or after the minimum, a missing family is
    // an error; before the minimum, a written family is an error.
    for (const auto& [name, output] : w->outputs) {
      const std::string loc = fmt::format("pipeline.workflow.outputs.{}.family", name);
      if (!(v < families) && !output.family_written)
        out.push_back(fmt::format("{} is required in authored schema version {}; {} begin at schema version {}. {}.",
                                  loc, vt, schema_feature_description(SchemaFeature::OutputFamilies),
                                  schema_version_text(families),
                                  "Declare exactly one of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: "
                                  "revisions, version: \"1\" }`"));
      else if (v < families && output.family_written)
        if (auto m = require_schema_feature(v, SchemaFeature::OutputFamilies, loc)) out.push_back(std::move(*m));
    }

    // Emit steps: a logical stream or a finalize/retract mode needs output families.
    detail::for_each_step(w->steps, "pipeline.workflow.steps", [&](const WorkflowStep& s, const std::string& loc) {
      const auto* e = std::get_if<EmitStep>(&s);
      if (!e) return;
      // The stream and mode checks are separate, so one emit step can yield two findings.
      if (e->stream)
        if (auto m = require_schema_feature(v, SchemaFeature::OutputFamilies, loc + ".stream"))
          out.push_back(std::move(*m));
      if (e->mode == WorkflowEmitMode::Finalize || e->mode == WorkflowEmitMode::Retract)
        if (auto m = require_schema_feature(v, SchemaFeature::OutputFamilies, loc + ".mode"))
          out.push_back(std::move(*m));
    });
  }

  // Reports a construct only when it is present and v is older than its minimum. The sentence is a
  // runtime format string, so fmt::runtime is needed. Without a prefix it takes (minimum, written
  // text, canonical text, minimum); with a prefix, the prefix comes first.
  auto introduced = [&](SchemaVersion min, bool present, std::string_view sentence, std::string_view prefix = {}) {
    if (!present || !(v < min)) return;
    const std::string m = schema_version_text(min);
    if (prefix.empty())
      out.push_back(fmt::format(fmt::runtime(sentence), m, text, vt, m));
    else
      out.push_back(fmt::format(fmt::runtime(sentence), prefix, m, text, vt, m));
  };
  introduced({1, 2}, doc.package && doc.package->tokenizer && doc.package->tokenizer->special_tokens,
             "this package declares `package.tokenizer.special_tokens`, which schema version {} introduced, but "
             "declares schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package "
             "as a newer contract rather than reporting `special_tokens` as an unknown field");
  introduced({1, 3}, doc.package && doc.package->tool_protocol,
             "this package declares `package.tool_protocol`, which schema version {} introduced, but declares "
             "schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package as a newer "
             "contract rather than guessing a tool protocol");
  introduced({1, 6}, doc.speculative.has_value(),
             "this package declares `speculative`, which workflow-native canonical speculation schema version {} "
             "introduced, but declares schema_version '{}' ({}); declare schema_version '{}' so older runtimes fail "
             "before mutation");
  // Set when any workflow component's contract id equals the token-context contract id; it stays
  // false when there is no workflow.
  bool token_context = false;
  if (w)
    for (const auto& [name, c] : w->components)
      token_context = token_context || (c.contract && c.contract->id == kTokenContextContract);
  // The prefix fills the first placeholder, giving "vantro.token-context@1 component contract".
  introduced({1, 4}, token_context,
             "this package declares the {} component contract, which schema version {} introduced, but declares "
             "schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package instead of "
             "silently ignoring the token-identity contract",
             kTokenContextContract + "@1");
  introduced({1, 6},
             doc.speculative && std::holds_alternative<DflashFlatBlockProposal>(doc.speculative->proposal_execution),
             "this package declares DFlash flat-block proposal semantics, which schema version {} introduced, but "
             "declares schema_version '{}' ({}); declare schema_version '{}' so an older reader refuses the package "
             "before ignoring its target-hidden conditioning and accepted-prefix state contract");

  // Checked last and only below v1.1; v11_phrase reports just the first offending construct.
  if (v < SchemaVersion{1, 1})
    if (auto phrase = v11_phrase(doc))
      out.push_back(fmt::format(
          "this package {}, which schema version {} introduced, but declares schema_version '{}' ({}). Every "
          "structure in this schema refuses fields it does not know, so a reader built for {} would reject this "
          "document with a puzzled unknown-field error; declare schema_version '{}' so it is refused for the reason "
          "that is true",
          *phrase, "v1.1", text, vt, vt, "v1.1"));
}

namespace {

// The order of findings is: tool protocol, then workflow, then adapters, then version problems,
// then the later checks. Each check receives the shared list, except the workflow validator, which
// writes into its own list that is then moved onto the end.
Findings run_validation(const InferenceMetadata& doc, const ValidationServices& services) {
  Findings out;
  check_tool_protocol(doc, out);

  const auto parsed = parse_schema_version(doc.schema_version);
  // When the version does not parse, the workflow and token checks still run as 1.0. The parse
  // error itself is added further down.
  const SchemaVersion workflow_version = parsed ? *parsed : SchemaVersion{1, 0};
  const WorkflowSpecWire* w = doc.pipeline ? &doc.pipeline->workflow : nullptr;
  if (w && services.validate_workflow) {
    Findings workflow_findings;
    services.validate_workflow(*w, workflow_version, workflow_findings);
    out.insert(out.end(), std::make_move_iterator(workflow_findings.begin()),
               std::make_move_iterator(workflow_findings.end()));
  }
  if (doc.adapters && services.validate_adapters) services.validate_adapters(*doc.adapters, w, out);

  // There are three outcomes: an unparsable version adds its error, a version above the supported
  // maximum adds one message and skips gating, and any other version goes through
  // gate_schema_version.
  if (!parsed)
    out.push_back(parsed.error());
  else if (*parsed > kSupportedSchemaVersions.maximum)
    out.push_back(fmt::format("this package declares inference-metadata schema version {}, and this build reads up to {}",
                              schema_version_text(*parsed), schema_version_text(kSupportedSchemaVersions.maximum)));
  else
    gate_schema_version(doc, *parsed, out);

  if (w) check_preprocessing_adapters(doc, services, out);
  check_token_facts(doc, workflow_version, services, out);
  if (doc.generation) check_generation_overrides(doc, out);
  if (!doc.profiles.empty()) check_task_profiles(doc, out);
  validate_speculative_contract(doc, out, services);
  return out;
}

}  // namespace

// Findings are returned as data; only a base::Failure raised while validating becomes an error
// result.
std::expected<Findings, MetadataLoadError> validate_inference_metadata(const InferenceMetadata& doc,
                                                                       const ValidationServices& services) {
  return base::guard(
      [](const base::Failure& f) {
        // Out-of-memory gets its own error kind; every other failure becomes a parse error that
        // carries the failure text.
        return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory ? MetadataLoadError::out_of_memory()
                                                                          : MetadataLoadError::parse(std::string(f.what)));
      },
      [&]() -> std::expected<Findings, MetadataLoadError> { return run_validation(doc, services); });
}

}  // namespace vantro::metadata
