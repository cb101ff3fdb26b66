// The `adapters` section: capability, limits, selection inputs, the target manifest, artifacts with
// their weight files and bindings, wire indices, and parameter-overlay components.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_checks.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {

bool blank(std::string_view s) { return strings::trim_unicode(s).empty(); }
// Finite and strictly positive: zero, negatives, infinities and NaN all fail.
bool valid_float(double v) { return std::isfinite(v) && v > 0; }

// Inside "adapters/<name>/", not absolute, and no ".." component (split at '/' and '\').
bool inside_folder(std::string_view path, std::string_view name) {
  // Example for name lora: 'adapters/lora/w.bin' passes, while 'adapters/lora/../x' and
  // 'adapters/lora2/w.bin' fail.
  if (path.starts_with('/') || !path.starts_with(fmt::format("adapters/{}/", name))) return false;
  std::size_t start = 0;
  // Runs once per component, including an empty one after a trailing separator, and rejects only a
  // component that is exactly '..'.
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The capability each weight format's loader must declare; check_artifacts appends '@1'.
std::string_view loader_capability(AdapterWeightFormat f) {
  switch (f) {
    case AdapterWeightFormat::Json: return "vantro.adapters.json";
    case AdapterWeightFormat::OrtGenai: return "onnxruntime.lora-adapter";
    case AdapterWeightFormat::BqPeft: return "vantro.adapters.bq-peft";
    case AdapterWeightFormat::Safetensors: return "vantro.adapters.safetensors";
  }
  return "";
}

// Render a policy value as Some(...) in finding text.
std::string some_rank(std::uint64_t v) { return fmt::format("Some({})", v); }
std::string some_alpha(double v) { return fmt::format("Some({})", display::float_debug(v)); }

// Every target gets all its checks, so one target may add several findings; only an empty manifest
// stops early.
void check_targets(const AdapterServiceContract& a, const WorkflowSpecWire* w, Findings& out) {
  const auto& targets = a.target_manifest.targets;
  if (targets.empty()) {
    out.emplace_back("adapters.target_manifest.targets must not be empty");
    return;
  }
  std::set<std::string> ids;
  // A binding key is component, initializer and the optional slice role, offset and width, so two
  // targets on one initializer collide unless their slices differ.
  std::set<std::tuple<std::string, std::string, std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>>>> keys;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    const std::string at = fmt::format("adapters.target_manifest.targets[{}]", i);
    if (blank(t.id) || blank(t.component) || blank(t.initializer) || blank(t.node_name) || blank(t.output_name))
      out.push_back(fmt::format("{} id, component, initializer, node_name, and output_name must not be empty", at));
    if (!ids.insert(t.id).second) out.push_back(fmt::format("{}.id '{}' is duplicated", at, t.id));
    std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>> slice;
    if (t.output_slice) slice.emplace(t.output_slice->role, t.output_slice->offset, t.output_slice->width);
    if (!keys.emplace(t.component, t.initializer, std::move(slice)).second)
      out.push_back(fmt::format("{} duplicates a resolved component/initializer/slice binding", at));
    if (t.input_features == 0 || t.output_features == 0)
      out.push_back(fmt::format("{} input_features and output_features must be greater than zero", at));
    if (!is_float_dtype(t.activation_dtype))
      out.push_back(fmt::format("{}.activation_dtype '{}' must be a floating-point tensor dtype", at, t.activation_dtype));
    // rank is optional; comparing it with 0u is true only when it is present and zero.
    if (t.rank == 0u) out.push_back(fmt::format("{}.rank must be greater than zero when present", at));
    if (t.alpha && !valid_float(*t.alpha))
      out.push_back(fmt::format("{}.alpha must be finite and greater than zero when present", at));
    if (const auto& s = t.output_slice) {
      // The overflow test runs before the sum so offset + width cannot wrap; with offset 10 and
      // width 20, a target with 25 output features fails.
      const bool overflow = s->offset > UINT64_MAX - s->width;
      if (blank(s->role) || s->width == 0 || s->rank == 0u || (s->alpha && !valid_float(*s->alpha)) || overflow ||
          s->offset + s->width > t.output_features)
        out.push_back(fmt::format("{}.output_slice role must be non-empty and its range must be within output_features",
                                  at));
    }
    if (const auto& g = t.graph_inputs) {
      // A present scale name must be non-blank and differ from both a and b.
      const bool bad_scale = g->scale && (blank(*g->scale) || *g->scale == g->a || *g->scale == g->b);
      if (blank(g->a) || blank(g->b) || g->a == g->b || bad_scale)
        out.push_back(fmt::format("{}.graph_inputs must contain distinct non-empty a/b/optional-scale input names", at));
    }
    // With a workflow the component must be declared in it; without one only the component model
    // is allowed.
    if (w) {
      if (!w->components.contains(t.component))
        out.push_back(fmt::format("{}.component '{}' is undeclared", at, t.component));
    } else if (t.component != "model") {
      out.push_back(fmt::format("{}.component must be 'model' for bare-model metadata", at));
    }
  }
}

void check_artifacts(const AdapterServiceContract& a, Findings& out) {
  // The later of two targets with one id is the one bindings find.
  std::map<std::string, const LoraTargetDescriptor*> by_id;
  for (const auto& t : a.target_manifest.targets) by_id.insert_or_assign(t.id, &t);
  // Indices and identity/version pairs are collected across all artifacts, so duplicates are found
  // between artifacts, not only within one.
  std::set<std::uint64_t> indices;
  std::set<std::pair<std::string, std::string>> identities;
  for (const auto& [name, art] : a.artifacts) {
    const std::string at = fmt::format("adapters.artifacts.{}", name);
    if (blank(art.identity) || blank(art.version))
      out.push_back(fmt::format("{} identity and version must not be empty", at));
    if (const auto& p = art.provenance;
        p && (blank(p->producer) || (p->source && blank(*p->source)) || (p->revision && blank(*p->revision))))
      out.push_back(fmt::format("{}.provenance producer and present source/revision values must not be empty", at));
    if (!indices.insert(art.index).second)
      out.push_back(fmt::format("{}.index {} duplicates another adapter wire ID", at, art.index));
    if (!identities.emplace(art.identity, art.version).second)
      out.push_back(fmt::format("{} duplicates adapter identity {}@{}", at, art.identity, art.version));
    if (art.rank == 0) out.push_back(fmt::format("{}.rank must be greater than zero", at));
    if (!valid_float(art.alpha)) out.push_back(fmt::format("{}.alpha must be finite and greater than zero", at));
    if (!is_float_dtype(art.dtype))
      out.push_back(fmt::format("{}.dtype '{}' must be a floating-point adapter dtype", at, art.dtype));

    if (art.weights.empty()) out.push_back(fmt::format("{}.weights must declare at least one external artifact", at));
    // Formats must be unique within one artifact.
    std::set<AdapterWeightFormat> formats;
    for (std::size_t j = 0; j < art.weights.size(); ++j) {
      const auto& wt = art.weights[j];
      if (!formats.insert(wt.format).second)
        out.push_back(fmt::format("{}.weights contains duplicate format {}", at, display_name(wt.format)));
      if (blank(wt.location) || !inside_folder(wt.location, name))
        out.push_back(fmt::format("{}.weights[{}].location must be under package path adapters/{}/", at, j, name));
      // For example, Json requires vantro.adapters.json@1. A blank capability yields two findings,
      // since it also differs from this value.
      const std::string expected = fmt::format("{}@1", loader_capability(wt.format));
      if (blank(wt.loader_capability))
        out.push_back(fmt::format("{}.weights[{}].loader_capability must not be empty", at, j));
      if (wt.loader_capability != expected)
        out.push_back(fmt::format("{}.weights[{}].loader_capability must be {} for format {}", at, j, expected,
                                  display_name(wt.format)));
      if (wt.format == AdapterWeightFormat::BqPeft && wt.scale_encoding != AdapterScaleEncoding::AlphaOverRank)
        out.push_back(fmt::format("{}.weights[{}].scale_encoding must be alpha_over_rank for bq_peft", at, j));
      if (wt.format == AdapterWeightFormat::OrtGenai && wt.scale_encoding != AdapterScaleEncoding::Baked)
        out.push_back(fmt::format("{}.weights[{}].scale_encoding must be baked for ort_genai", at, j));
      // config_location is required exactly for bq_peft, and must then sit under the same folder
      // as the weights.
      if (wt.config_location.has_value() != (wt.format == AdapterWeightFormat::BqPeft))
        out.push_back(fmt::format("{}.weights[{}] bq_peft requires config_location; other formats forbid it", at, j));
      if (wt.config_location && !inside_folder(*wt.config_location, name))
        out.push_back(fmt::format("{}.weights[{}].config_location must be under package path adapters/{}/", at, j, name));
    }

    if (art.bindings.empty()) out.push_back(fmt::format("{}.bindings must not be empty", at));
    // One ort_genai weight file makes graph_inputs required on every bound target.
    const bool has_ort = std::any_of(art.weights.begin(), art.weights.end(),
                                     [](const auto& wt) { return wt.format == AdapterWeightFormat::OrtGenai; });
    std::set<std::string> weight_keys, bound_targets;
    for (std::size_t k = 0; k < art.bindings.size(); ++k) {
      const auto& b = art.bindings[k];
      const std::string bt = fmt::format("{}.bindings[{}]", at, k);
      if (blank(b.target) || blank(b.weight_key))
        out.push_back(fmt::format("{} target and weight_key must not be empty", bt));
      if (!weight_keys.insert(b.weight_key).second)
        out.push_back(fmt::format("{} declares duplicate weight_key '{}'", bt, b.weight_key));
      // An unknown target skips the remaining checks of that binding, including the duplicate
      // target check.
      auto t = by_id.find(b.target);
      if (t == by_id.end()) {
        out.push_back(fmt::format("{}.target '{}' is absent from adapters.target_manifest", bt, b.target));
        continue;
      }
      const LoraTargetDescriptor& target = *t->second;
      if (has_ort && !target.graph_inputs)
        out.push_back(fmt::format("{}.target '{}' requires graph_inputs for an ort_genai weight artifact", bt, b.target));
      if (b.rank == 0u) out.push_back(fmt::format("{}.rank must be greater than zero when present", bt));
      if (b.alpha && !valid_float(*b.alpha))
        out.push_back(fmt::format("{}.alpha must be finite and greater than zero when present", bt));
      // Effective values take the binding override, else the artifact default: artifact rank 8
      // with no override, against a target rank of 16, gives 'effective rank 8 violates target
      // policy Some(16)'. Alpha is compared exactly.
      const std::uint64_t rank = b.rank.value_or(art.rank);
      const double alpha = b.alpha.value_or(art.alpha);
      if (target.rank && *target.rank != rank)
        out.push_back(fmt::format("{} effective rank {} violates target policy {}", bt, rank, some_rank(*target.rank)));
      if (target.alpha && *target.alpha != alpha)
        out.push_back(fmt::format("{} effective alpha {} violates target policy {}", bt, display::float_display(alpha),
                                  some_alpha(*target.alpha)));
      if (const auto& s = target.output_slice) {
        if (s->rank && *s->rank != rank)
          out.push_back(
              fmt::format("{} effective rank {} violates output-slice policy {}", bt, rank, some_rank(*s->rank)));
        if (s->alpha && *s->alpha != alpha)
          out.push_back(fmt::format("{} effective alpha {} violates output-slice policy {}", bt,
                                    display::float_display(alpha), some_alpha(*s->alpha)));
      }
      if (!bound_targets.insert(b.target).second)
        out.push_back(fmt::format("{} declares duplicate target '{}'", bt, b.target));
    }
  }
  std::uint64_t expected = 0;
  bool contiguous = true;
  // indices is an ordered set, so contiguity means its values run 0, 1, 2 and on; {0, 1, 3} fails
  // at 3 and is reported as found {0, 1, 3}. An empty set passes.
  for (auto i : indices) contiguous = contiguous && i == expected++;
  if (!contiguous) {
    std::string set;
    for (auto i : indices) set += fmt::format("{}{}", set.empty() ? "" : ", ", i);
    out.push_back(fmt::format("adapters artifact indices must be contiguous from zero; found {{{}}}", set));
  }
}

// Only workflow components whose contract id is vantro.parameter-overlay are checked; each must
// name a manifest target by component and initializer.
void check_parameter_overlays(const AdapterServiceContract& a, const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, c] : w.components) {
    if (!c.contract || c.contract->id != "vantro.parameter-overlay") continue;
    // Yields the parameter only when it is present, held as a string, and not blank; any other
    // case counts as missing.
    auto text = [&](const char* key) -> const std::string* {
      auto it = c.contract->parameters.find(key);
      if (it == c.contract->parameters.end()) return nullptr;
      const auto* s = std::get_if<std::string>(&it->second);
      return s && !blank(*s) ? s : nullptr;
    };
    const std::string* component = text("component");
    const std::string* parameter = text("parameter");
    if (!component)
      out.push_back(fmt::format(
          "workflow parameter overlay component '{}' must declare non-empty string parameter 'component'", name));
    if (!parameter)
      out.push_back(fmt::format(
          "workflow parameter overlay component '{}' must declare non-empty string parameter 'parameter'", name));
    // Each missing key gets its own finding, and the target lookup is skipped when either one is
    // missing.
    if (!component || !parameter) continue;
    const auto& targets = a.target_manifest.targets;
    const bool declared = std::any_of(targets.begin(), targets.end(), [&](const LoraTargetDescriptor& t) {
      return t.component == *component && t.initializer == *parameter;
    });
    if (!declared)
      out.push_back(fmt::format("workflow parameter overlay component '{}' targets undeclared adapter parameter '{}.{}'",
                                name, *component, *parameter));
  }
}

}  // namespace

// Every check adds findings to out and none returns early, so one call reports every problem it
// finds. The application capability must be exactly vantro.adapters@1, and a blank one gets its
// own message.
void validate_adapters(const AdapterServiceContract& a, const WorkflowSpecWire* w, Findings& out) {
  if (blank(a.application_capability))
    out.emplace_back("adapters.application_capability must not be empty");
  else if (a.application_capability != "vantro.adapters@1")
    out.push_back(fmt::format("adapters.application_capability must be {}", "vantro.adapters@1"));
  if (a.cache.max_entries == 0) out.emplace_back("adapters.cache.max_entries must be greater than zero");
  if (a.selection.max_adapters == 0) out.emplace_back("adapters.selection.max_adapters must be greater than zero");
  if (a.artifacts.empty()) out.emplace_back("adapters.artifacts must not be empty");
  // With a workflow, the selection is checked against it by check_adapter_selection; without one,
  // only the three input names must be non-blank.
  if (w) {
    check_adapter_selection(a.selection, *w, out);
  } else {
    for (auto [label, value] : {std::pair<std::string_view, const std::string*>{"segments", &a.selection.segments},
                                {"adapter_counts", &a.selection.adapter_counts},
                                {"scales", &a.selection.scales}})
      if (blank(*value)) out.push_back(fmt::format("adapters.selection.{} must not be empty", label));
  }
  check_targets(a, w, out);
  check_artifacts(a, out);
  // Overlays are workflow components, so bare-model metadata skips this check.
  if (w) check_parameter_overlays(a, *w, out);
}

}  // namespace vantro::metadata
