// The initializer reservation of a package load as a lease of the governor's model memory plan:
// the worst case is leased (as model weights, on the device tier) on top of the weights the
// governor already holds, then reduced to what the planned islands really duplicate.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/governor/governor.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::workflow {

class InitializerLease final : public InitializerReservation {
 public:
  // `weight_bytes`: the components' weights, already leased by the governor.
  InitializerLease(const governor::ResourceGovernor& governor, std::uint64_t weight_bytes);
  // Returns whatever was admitted and not settled, so a failed load keeps no lease.
  ~InitializerLease() override;
  InitializerLease(const InitializerLease&) = delete;
  InitializerLease& operator=(const InitializerLease&) = delete;

  std::expected<std::optional<std::string>, EngineError> admit(std::uint64_t bytes) override;
  std::expected<void, EngineError> settle(std::uint64_t live_bytes) override;

  // Bytes this lease holds now.
  std::uint64_t held() const { return held_; }

 private:
  std::shared_ptr<governor::ModelMemoryPlan> plan_;
  std::shared_ptr<std::mutex> mutex_;
  std::uint64_t weight_bytes_ = 0;
  std::uint64_t admitted_total_ = 0;
  std::uint64_t held_ = 0;
  bool admitted_ = false;
  bool settled_ = false;
};

}  // namespace vantro::engine::workflow
