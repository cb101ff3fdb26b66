// Token facts, generation overrides and task profiles against the workflow.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

namespace {

// True only when every optional level from package down to the EOS list is present and that list
// has at least one id.
bool package_eos_present(const InferenceMetadata& doc) {
  return doc.package && doc.package->tokenizer && doc.package->tokenizer->special_tokens &&
         !doc.package->tokenizer->special_tokens->eos_token_id.empty();
}

// Roles that are not RuntimeRole never match.
bool runtime_role_is(const SemanticInputRole& role, std::initializer_list<RuntimeInputRole> roles) {
  const auto* r = std::get_if<RuntimeRole>(&role);
  return r && std::find(roles.begin(), roles.end(), r->role) != roles.end();
}

// Profile kinds this reader can execute. Only these have their outputs and decoding checked; any
// other kind must be declared ignorable.
const std::set<std::string_view> kExecutableProfiles{"generation",     "embedding",     "reranking",
                                                     "classification", "transcription", "reward"};

}  // namespace

// The EOS duplicate check runs even without a pipeline. The input checks need a workflow, and the
// loop and stop checks also need schema 1.2 or later plus a speculative section.
void check_token_facts(const InferenceMetadata& doc, const SchemaVersion& workflow_version,
                       const ValidationServices& services, Findings& out) {
  if (doc.package && doc.package->tokenizer && doc.package->tokenizer->special_tokens) {
    // Each extra occurrence is reported, so [2, 2, 2] yields two findings.
    std::set<TokenId> seen;
    for (TokenId id : doc.package->tokenizer->special_tokens->eos_token_id)
      if (!seen.insert(id).second)
        out.push_back(fmt::format(
            "package.tokenizer.special_tokens.eos_token_id repeats id {}; EOS ids are an ordered set", id));
  }
  if (!doc.pipeline) return;
  const auto& w = doc.pipeline->workflow;
  for (const auto& [name, input] : w.inputs) {
    // These two input names are rejected outright, whatever their role.
    if (name == "package.eos_ids" || name == "package.eos_token_ids")
      out.push_back(fmt::format(
          "workflow input '{}' is a retired duplicate of package token facts; move its numeric ids to "
          "`package.tokenizer.special_tokens.eos_token_id` and let an optional request `eos_token_ids` role override "
          "them",
          name));
    // A request EOS override must not carry a literal default.
    if (runtime_role_is(input.role, {RuntimeInputRole::EosTokenIds, RuntimeInputRole::EosTokenLengths}) &&
        input.default_value)
      out.push_back(fmt::format(
          "workflow input '{}' is a request EOS override but declares a literal default; remove the default because "
          "package defaults derive from `package.tokenizer.special_tokens.eos_token_id`",
          name));
  }
  if (workflow_version < SchemaVersion{1, 2}) return;
  const bool eos = package_eos_present(doc);
  // The EOS loop hook is optional; when it is absent, that validation is skipped.
  if (services.validate_generation_eos_loops) services.validate_generation_eos_loops(w.steps, w, eos, out);
  if (!doc.speculative) return;
  // Only the top-level entries of `w.steps` are inspected for a loop that terminates on generation
  // EOS.
  const bool eos_loop = std::any_of(w.steps.begin(), w.steps.end(), [](const WorkflowStep& s) {
    const auto* l = std::get_if<LoopStep>(&s);
    return l && l->termination == WorkflowLoopTermination::GenerationEos;
  });
  if (!eos_loop) return;
  if (!eos)
    out.emplace_back(
        "a speculative autoregressive package must declare non-empty `package.tokenizer.special_tokens.eos_token_id`");
  // A stop component is recognized only by its contract id, matched against one of the two names.
  const bool stop_component = std::any_of(w.components.begin(), w.components.end(), [](const auto& entry) {
    const auto& c = entry.second.contract;
    return c && (c->id == "vantro.termination-predicate" || c->id == "vantro.token-policy");
  });
  if (!stop_component)
    out.emplace_back(
        "a speculative autoregressive package must declare a component implementing `vantro.termination-predicate` "
        "or `vantro.token-policy`; this may be a portable ONNX policy graph or an explicit runtime binding, but the "
        "speculative descriptor alone does not state stop semantics");
}

// Each override must map to a declared request-sourced input with a runtime role. Its optional
// numeric constraint is then checked for finite, ordered bounds.
void check_generation_overrides(const InferenceMetadata& doc, Findings& out) {
  if (!doc.generation) return;
  const WorkflowSpecWire* w = doc.pipeline ? &doc.pipeline->workflow : nullptr;
  for (const auto& [field, o] : doc.generation->overrides) {
    // Trimming makes whitespace-only field names count as empty.
    if (strings::trim_unicode(field).empty()) out.emplace_back("generation.overrides contains an empty field name");
    // Without a workflow, each override is reported and its constraint is not checked.
    if (!w) {
      out.push_back(fmt::format("generation.overrides.{} requires pipeline.workflow to declare the request-sourced "
                                "input '{}'",
                                field, o.input));
      continue;
    }
    auto input = w->inputs.find(o.input);
    if (input == w->inputs.end())
      out.push_back(fmt::format("generation.overrides.{} references undeclared workflow input '{}'", field, o.input));
    else if (!std::holds_alternative<RequestSource>(input->second.source) ||
             !std::holds_alternative<RuntimeRole>(input->second.role))
      out.push_back(fmt::format(
          "generation.overrides.{} input '{}' must be a request-sourced workflow input with a versioned runtime role",
          field, o.input));
    if (!o.constraint) continue;
    const auto& c = *o.constraint;
    // A bound that is not a finite number can be compared with nothing.
    bool finite = true;
    // NaN and infinities are each reported per bound, so both bounds can produce a finding.
    for (auto [name, bound] : {std::pair{"minimum", c.minimum}, std::pair{"maximum", c.maximum}})
      if (bound && !std::isfinite(*bound)) {
        finite = false;
        out.push_back(fmt::format("generation.overrides.{} constraint {} {} is not a finite number; declare a finite "
                                  "bound or leave it out",
                                  field, name, display::float_display(*bound)));
      }
    // Ordering is checked only when both bounds exist and are finite. For example, minimum 2 with
    // maximum 1 is reported, while equal bounds pass.
    if (finite && c.minimum && c.maximum && *c.minimum > *c.maximum)
      out.push_back(fmt::format("generation.overrides.{} constraint minimum {} exceeds maximum {}", field,
                                display::float_display(*c.minimum), display::float_display(*c.maximum)));
  }
}

// The first pass checks output mappings and unknown kinds. The second checks decoding for
// executable kinds only.
void check_task_profiles(const InferenceMetadata& doc, Findings& out) {
  const WorkflowSpecWire* w = doc.pipeline ? &doc.pipeline->workflow : nullptr;
  for (const auto& [name, p] : doc.profiles) {
    if (kExecutableProfiles.contains(p.kind)) {
      for (const auto& [role, output] : p.outputs) {
        if (!w)
          out.push_back(fmt::format("profiles.{}.outputs.{} requires pipeline.workflow to declare output '{}'", name,
                                    role, output));
        else if (!w->outputs.contains(output))
          out.push_back(fmt::format("profiles.{}.outputs.{} references undeclared workflow output '{}'", name, role,
                                    output));
      }
    } else if (p.requirement != ProfileRequirement::Ignorable) {
      out.push_back(fmt::format("profiles.{} declares required kind '{}', which this reader cannot execute; declare "
                                "requirement 'ignorable' to let strict readers skip it",
                                name, p.kind));
    }
  }
  for (const auto& [name, p] : doc.profiles) {
    if (!kExecutableProfiles.contains(p.kind)) continue;
    // Only transcription requires decoding; other executable kinds may leave it out.
    if (!p.decoding) {
      if (p.kind == "transcription")
        out.push_back(fmt::format("profiles.{}.decoding is required because profiles.{}.kind is 'transcription'",
                                  name, name));
      continue;
    }
    const auto& d = *p.decoding;
    const bool ctc = d.kind == "ctc";
    if (ctc && !d.blank_id) out.push_back(fmt::format("profiles.{}.decoding requires blank_id because kind is 'ctc'", name));
    // Time and class axes must differ.
    if (d.time_axis == d.class_axis)
      out.push_back(fmt::format("profiles.{}.decoding.time_axis and class_axis must not both be axis {}", name,
                                d.time_axis));
    // `lengths` names a profile output role, not a workflow output.
    if (d.lengths && !p.outputs.contains(*d.lengths))
      out.push_back(fmt::format("profiles.{}.decoding references output role '{}' that the profile does not declare",
                                name, *d.lengths));
    if (ctc) {
      auto logits = p.outputs.find("logits");
      if (logits == p.outputs.end()) {
        out.push_back(fmt::format(
            "profiles.{}.outputs.logits is required because CTC decoding reads the canonical 'logits' role; map that "
            "role to the workflow output containing the frame-by-class logits tensor",
            name));
      } else if (w) {
        // An undeclared workflow output was already reported in the first pass, so it is skipped
        // here.
        if (auto o = w->outputs.find(logits->second); o != w->outputs.end()) {
          const auto& contract = o->second.contract;
          const std::size_t rank = contract.shape.size();
          // An out-of-range time axis skips the class-axis and padding checks, which all depend on
          // it.
          if (d.time_axis >= rank) {
            out.push_back(fmt::format("profiles.{}.decoding.time_axis {} is outside workflow output '{}' rank {}", name,
                                      d.time_axis, o->first, rank));
          } else {
            if (d.class_axis >= rank)
              out.push_back(fmt::format("profiles.{}.decoding.class_axis {} is outside workflow output '{}' rank {}",
                                        name, d.class_axis, o->first, rank));
            // Finds which axis carries the padded symbolic dimension. Only the first padding entry
            // on the time axis is checked, because of the `break`.
            for (const auto& pad : contract.padding) {
              std::optional<std::size_t> position;
              for (std::size_t i = 0; i < rank && !position; ++i)
                if (const auto* sym = std::get_if<std::string>(&contract.shape[i]); sym && *sym == pad.dimension)
                  position = i;
              // A padding dimension that is not present in the shape yields nullopt, which never
              // equals the time axis, so it is skipped.
              if (position != d.time_axis) continue;
              if (!d.lengths) {
                out.push_back(fmt::format(
                    "profiles.{}.decoding.lengths is required because workflow output '{}' pads decoded time axis {} "
                    "('{}') with valid_lengths '{}'; CTC must decode exactly that valid prefix",
                    name, o->first, d.time_axis, pad.dimension, pad.valid_lengths));
              } else if (auto bound = p.outputs.find(*d.lengths);
                         bound != p.outputs.end() && bound->second != pad.valid_lengths) {
                out.push_back(fmt::format(
                    "profiles.{}.decoding.lengths role '{}' binds workflow output '{}', but workflow output '{}' pads "
                    "decoded time axis {} ('{}') with valid_lengths '{}'; bind decoding.lengths to a profile output "
                    "role mapping to '{}' so padding and CTC decoding have one source of truth",
                    name, *d.lengths, bound->second, o->first, d.time_axis, pad.dimension, pad.valid_lengths,
                    pad.valid_lengths));
              }
              break;
            }
          }
        }
      }
    }
    if (d.vocabulary) {
      const auto& v = *d.vocabulary;
      // An inline vocabulary must list its tokens.
      if (v.source == "inline" && v.tokens.empty())
        out.push_back(
            fmt::format("profiles.{}.decoding.vocabulary requires non-empty tokens because source is 'inline'", name));
      // A declared size must equal the token count when tokens are given.
      if (v.size && !v.tokens.empty() && *v.size != v.tokens.size())
        out.push_back(fmt::format("profiles.{}.decoding.vocabulary size {} disagrees with tokens length {}", name,
                                  *v.size, v.tokens.size()));
      if (!v.tokens.empty()) {
        auto has = [&](const std::string& t) { return std::find(v.tokens.begin(), v.tokens.end(), t) != v.tokens.end(); };
        if (v.word_delimiter && !has(*v.word_delimiter))
          out.push_back(fmt::format("profiles.{}.decoding.vocabulary.word_delimiter '{}' is not present in tokens",
                                    name, *v.word_delimiter));
        for (const auto& t : v.ignored_tokens)
          if (!has(t))
            out.push_back(fmt::format(
                "profiles.{}.decoding.vocabulary.ignored_tokens entry '{}' is not present in tokens", name, t));
        // blank_id indexes the token list. For example, with 32 tokens blank_id 32 is out of range
        // and 31 is the largest valid value; this check runs only when tokens are listed.
        if (d.blank_id && *d.blank_id >= v.tokens.size())
          out.push_back(fmt::format("profiles.{}.decoding.blank_id {} is out of range for a vocabulary of {} tokens",
                                    name, *d.blank_id, v.tokens.size()));
      }
    }
  }
}

}  // namespace vantro::metadata
