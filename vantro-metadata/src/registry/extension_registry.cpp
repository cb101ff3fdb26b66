/*
 * Holds a fixed table of extension identity/version pairs, each tied to the configuration surface
 * where it may appear. It also resolves a requested pair against a surface and a consumer. resolve
 * checks, in order: the exact pair exists, it belongs to the requested surface, its row status is
 * not unavailable, and the consumer has not refused it. The first failed check sets the error
 * kind, and ExtensionRegistryError::text renders each kind. The public entry wraps resolve so that
 * a base failure becomes an OutOfMemory error.
 */
#include "vantro/metadata/extension_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "vantro/base/try.hpp"

namespace vantro::metadata {
namespace {

using S = ExtensionSurface;
constexpr std::string_view kAdapterKey = "pipeline.workflow.components.<name>.implementation { kind: adapter }";
constexpr std::string_view kLoaderKey = "adapters.artifacts.<name>.weights[].loader_capability";
constexpr std::string_view kSpecKey = "speculative.proposal_execution { kind: dflash_flat_block, version }";
constexpr std::string_view kWorkflow = "vantro_engine::pipeline::workflow";
constexpr std::string_view kAdmission = "vantro_engine::WorkflowExecutionAdmission";
constexpr std::string_view kAdapterService = "vantro_metadata::validate_adapter_service";

// Rows are scanned in this order and the first exact identity/version match wins. One identity may
// appear under several versions, as `vantro.dflash-flat-block` does here.
constexpr std::array<ExtensionRow, 19> kRows{{
    {"tagged-json", "v1", "package.tool_protocol", "§4.3a, §15", "vantro_metadata::tool_protocol::resolve", 1, 3,
     S::ToolProtocol, 0},
    {"kelo-xml", "v1", "package.tool_protocol", "§4.3a, §15", "vantro_metadata::tool_protocol::resolve", 1, 3,
     S::ToolProtocol, 0},
    {"vantro.token-context", "1", "pipeline.workflow.components.<name>.contract", "§12, §15",
     "vantro_metadata::validate_token_context_component", 1, 4, S::ComponentContract, 0},
    {"vantro.speculative", "1", "speculative.identity + speculative.version", "§13", kAdmission, 1, 6,
     S::SpeculativeExecutionContract, 1},
    {"vantro.dflash-flat-block", "1", kSpecKey, "§13", kAdmission, 1, 6, S::SpeculativeExecutionContract, 1},
    {"vantro.dflash-flat-block", "2", kSpecKey, "§13", kAdmission, 1, 6, S::SpeculativeExecutionContract, 2},
    {"vantro.grammar-guidance", "1", kAdapterKey, "§7", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.telemetry", "1", kAdapterKey, "§7", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.parameter-overlay", "1", kAdapterKey, "§7, §9", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.image-preprocess", "1", kAdapterKey, "§10, §15", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.video-preprocess", "1", kAdapterKey, "§10, §15", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.audio-preprocess", "1", kAdapterKey, "§10, §15", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.text-assembly", "1", kAdapterKey, "§7", kWorkflow, 1, 0, S::ComponentAdapterAbi, 0},
    {"vantro.adapters", "1", "adapters.application_capability", "§9", kAdapterService, 1, 0,
     S::PackageAdapterService, 0},
    {"vantro.adapters.json", "1", kLoaderKey, "§9", kAdapterService, 1, 0, S::AdapterArtifactLoader, 0},
    {"onnxruntime.lora-adapter", "1", kLoaderKey, "§9", kAdapterService, 1, 0, S::AdapterArtifactLoader, 0},
    {"vantro.adapters.bq-peft", "1", kLoaderKey, "§9", kAdapterService, 1, 0, S::AdapterArtifactLoader, 0},
    {"vantro.adapters.safetensors", "1", kLoaderKey, "§9", kAdapterService, 1, 0, S::AdapterArtifactLoader, 0},
    {"vantro.kv-checkpoint", "1", "pipeline.workflow.serving.state_service.groups.<name>.checkpoint", "§12.6",
     "vantro_metadata::validation::validate_checkpoint_extension", 1, 0, S::StateCheckpointAdapter, 2},
}};

// Joins the parts with ", "; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

// Gives the surface names used inside error messages. A value outside the enumerators yields an
// empty view.
std::string_view surface_text(ExtensionSurface s) {
  switch (s) {
    case S::ToolProtocol: return "tool protocol";
    case S::ComponentContract: return "component contract";
    case S::ComponentAdapterAbi: return "component adapter ABI";
    case S::PackageAdapterService: return "package adapter service";
    case S::AdapterArtifactLoader: return "adapter artifact loader";
    case S::SpeculativeExecutionContract: return "speculative execution contract";
    case S::StateCheckpointAdapter: return "state checkpoint adapter";
  }
  return {};
}

// The span views the static table, so it stays valid for the whole program.
std::span<const ExtensionRow> extension_registry() { return kRows; }

// Each kind reads only the fields that resolve fills for that kind. For example, WrongSurface
// needs registered_surface and registered_key_path. UnsupportedConsumer prints the consumer's
// advice where the other kinds print remedy.
std::string ExtensionRegistryError::text() const {
  switch (kind) {
    case Kind::UnknownIdentity:
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but identity '{}' is not registered there. Registered "
          "exact pairs for this surface: {}. {}",
          path, identity, version, surface, identity, registered, remedy);
    case Kind::UnknownVersion:
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but that version is not registered. Registered versions "
          "for '{}': {}. {}",
          path, identity, version, surface, identity, registered, remedy);
    case Kind::WrongSurface:
      return fmt::format(
          "{} requires extension '{}@{}' on the {} surface, but the exact pair is registered for {}. Declare it only "
          "at '{}', or use a registered {} pair. {}",
          path, identity, version, surface, registered_surface, registered_key_path, surface, remedy);
    case Kind::Unavailable:
      return fmt::format(
          "{} requires known extension '{}@{}', but its authoritative registry status is '{}' at consumer '{}' "
          "(scope: {}). Refusing before artifact/session/state allocation. {}",
          path, identity, version, status, module, scope, remedy);
    case Kind::UnsupportedConsumer:
      return fmt::format(
          "{} requires extension '{}@{}', but consumer '{}' does not support the requested backend/profile (scope: "
          "{}): {}. Refusing before artifact/session/state allocation. {}",
          path, identity, version, module, scope, reason, advice);
    case Kind::OutOfMemory:
      return "out of memory while resolving an extension pair";
  }
  return {};
}

namespace {
std::expected<ResolvedExtension, ExtensionRegistryError> resolve(ExtensionSurface surface, std::string_view identity,
                                                                 std::string_view version, std::string_view path,
                                                                 const ConsumerCapability& consumer,
                                                                 std::string_view remedy) {
  // The shared fields are filled before any check, so every error kind carries the requested path,
  // pair, surface name and remedy.
  ExtensionRegistryError e;
  e.path = path;
  e.identity = identity;
  e.version = version;
  e.surface = surface_text(surface);
  e.remedy = remedy;
  const ExtensionRow* found = nullptr;
  // Both identity and version must match exactly. The surface is compared only after a match, so a
  // real pair on the wrong surface reports WrongSurface rather than an unknown pair.
  for (const auto& row : kRows) {
    if (row.identity == identity && row.version == version) {
      found = &row;
      break;
    }
  }
  if (!found) {
    // The listing is limited to the requested surface. If the identity has other versions there,
    // the error is UnknownVersion with those versions; otherwise it is UnknownIdentity with every
    // pair on the surface, or "none". For example, `tagged-json@v2` on the tool protocol surface
    // gives UnknownVersion with "v1". An identity registered only on another surface gives
    // UnknownIdentity.
    std::vector<std::string> versions, pairs;
    for (const auto& row : kRows) {
      if (row.surface != surface) continue;
      pairs.push_back(fmt::format("{}@{}", row.identity, row.version));
      if (row.identity == identity) versions.emplace_back(row.version);
    }
    if (!versions.empty()) {
      e.kind = ExtensionRegistryError::Kind::UnknownVersion;
      e.registered = join(versions);
    } else {
      e.kind = ExtensionRegistryError::Kind::UnknownIdentity;
      e.registered = pairs.empty() ? std::string("none") : join(pairs);
    }
    return std::unexpected(std::move(e));
  }
  if (found->surface != surface) {
    e.kind = ExtensionRegistryError::Kind::WrongSurface;
    e.registered_surface = surface_text(found->surface);
    e.registered_key_path = found->key_path;
    return std::unexpected(std::move(e));
  }
  e.module = found->module;
  e.scope = consumer.scope;
  // A row with status 2 is refused for every consumer. This check runs before the consumer's own
  // refusal, so it takes precedence.
  if (found->status == 2) {
    e.kind = ExtensionRegistryError::Kind::Unavailable;
    e.status = "known, but unavailable (fail closed)";
    return std::unexpected(std::move(e));
  }
  if (consumer.refusal) {
    e.kind = ExtensionRegistryError::Kind::UnsupportedConsumer;
    e.reason = consumer.refusal->reason;
    e.advice = consumer.refusal->advice;
    return std::unexpected(std::move(e));
  }
  // The returned row pointer points into the static table.
  return ResolvedExtension{found, found->module, consumer.scope};
}
}  // namespace

std::expected<ResolvedExtension, ExtensionRegistryError> resolve_registered_extension(
    ExtensionSurface surface, std::string_view identity, std::string_view version, std::string_view path,
    const ConsumerCapability& consumer, std::string_view remedy) {
  // Every base::Failure raised during resolution becomes an OutOfMemory error, whatever the
  // failure's own kind. Only `kind` is set on that error.
  return base::guard(
      [](base::Failure) {
        ExtensionRegistryError e;
        e.kind = ExtensionRegistryError::Kind::OutOfMemory;
        return std::unexpected(std::move(e));
      },
      [&] { return resolve(surface, identity, version, path, consumer, remedy); });
}

}  // namespace vantro::metadata
