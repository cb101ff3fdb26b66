// IO bindings: inputs and outputs that stay bound to a session between runs.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantro/ort/c_api.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/tensor.hpp"
#include "vantro/ort/thread_affinity.hpp"

namespace vantro::ort {

class Allocator;
class MemoryInfo;
class Session;
struct SessionInner;

// Holds a shared reference to its session, so the session outlives it. Bound tensors are not
// owned: they must stay alive until the runs using them finish and the binding is cleared.
class IoBinding {
 public:
  static Result<IoBinding> create(const Session& session);
  IoBinding(IoBinding&& other) noexcept;
  IoBinding& operator=(IoBinding&&) = delete;
  IoBinding(const IoBinding&) = delete;
  ~IoBinding();

  Status bind_input(std::string_view name, const OrtTensor& tensor);
  Status bind_output(std::string_view name, const OrtTensor& tensor);
  Status bind_output_to_device(std::string_view name, const MemoryInfo& memory_info);
  Status clear_inputs();
  Status clear();
  // One entry per bound output; handles in `exclude` (bound by the caller) give empty entries.
  Result<std::vector<std::optional<OrtTensor>>> output_values(std::span<const capi::OrtValue* const> exclude);
  Result<std::vector<OrtTensor>> output_tensors();

  const OwnerThread& owner() const { return *owner_; }
  capi::OrtIoBinding* handle() const { return handle_; }
  // The session the binding was created for.
  Session session() const;

 private:
  IoBinding(std::shared_ptr<const SessionInner> session, capi::OrtIoBinding* handle);
  Status bind(const char* operation, std::string_view name, const void* target, int which);

  std::shared_ptr<const SessionInner> session_;
  std::unique_ptr<OwnerThread> owner_;
  capi::OrtIoBinding* handle_ = nullptr;
  std::shared_ptr<Allocator> output_allocator_;  // the default CPU allocator, fetched once
};

}  // namespace vantro::ort
