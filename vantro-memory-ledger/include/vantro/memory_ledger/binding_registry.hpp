// The engine's process memory manager: a registry identity (binding id and generation) whose
// identity space is process-wide.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vantro::memory {

struct BindingId { std::uint64_t value; std::string debug() const; };
struct BindingGeneration { std::uint64_t value; std::string debug() const; };

struct BindingRegistryError {
  enum class Kind : std::uint8_t { IdentityExhausted };
  Kind kind = Kind::IdentityExhausted;
  std::string display() const { return "binding identity space is exhausted"; }
};

class BindingRegistry {
 public:
  static std::expected<BindingRegistry, BindingRegistryError> create();
  std::uint64_t registry_number() const { return registry_; }
  BindingId binding_id() const { return id_; }
  BindingGeneration generation() const { return generation_; }

 private:
  BindingRegistry(std::uint64_t registry, BindingId id) : registry_(registry), id_(id), generation_{1} {}
  std::uint64_t registry_;
  BindingId id_;
  BindingGeneration generation_;
};

}  // namespace vantro::memory
