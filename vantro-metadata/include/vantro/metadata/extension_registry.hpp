// The compiled-in table of extension pairs (identity@version) this runtime knows, and the one
// lookup that admits a declared pair only as an exact row of its own surface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantro::metadata {

enum class ExtensionSurface : std::uint8_t {
  ToolProtocol,
  ComponentContract,
  ComponentAdapterAbi,
  PackageAdapterService,
  AdapterArtifactLoader,
  SpeculativeExecutionContract,
  StateCheckpointAdapter,
};

std::string_view surface_text(ExtensionSurface s);

struct ExtensionRow {
  std::string_view identity;
  std::string_view version;
  std::string_view key_path;
  std::string_view section;
  std::string_view module;
  std::uint32_t schema_major = 0;
  std::uint32_t schema_minor = 0;
  ExtensionSurface surface = ExtensionSurface::ToolProtocol;
  std::uint8_t status = 0;  // 0 or 1: implemented; 2: known but not implemented
};

// Every registered row, in table order.
std::span<const ExtensionRow> extension_registry();

struct ConsumerRefusal {
  std::string reason;
  std::string advice;
};
struct ConsumerCapability {
  std::string scope;
  std::optional<ConsumerRefusal> refusal;
};

class ExtensionRegistryError {
 public:
  enum class Kind : std::uint8_t {
    UnknownIdentity, UnknownVersion, WrongSurface, Unavailable, UnsupportedConsumer, OutOfMemory,
  };
  Kind kind = Kind::UnknownIdentity;
  std::string path;
  std::string identity;
  std::string version;
  // UnknownIdentity/UnknownVersion/WrongSurface: the requested surface's text; the registered
  // pairs or versions; WrongSurface also the registered surface and key path.
  std::string surface;
  std::string registered;
  std::string registered_surface;
  std::string registered_key_path;
  // Unavailable/UnsupportedConsumer.
  std::string status;
  std::string module;
  std::string scope;
  std::string reason;
  std::string advice;
  std::string remedy;

  std::string text() const;
};

struct ResolvedExtension {
  const ExtensionRow* row = nullptr;
  std::string_view module;
  std::string scope;
};

std::expected<ResolvedExtension, ExtensionRegistryError> resolve_registered_extension(
    ExtensionSurface surface, std::string_view identity, std::string_view version, std::string_view path,
    const ConsumerCapability& consumer, std::string_view remedy);

}  // namespace vantro::metadata
