/*
 * Wraps an ONNX Runtime I/O binding tied to one session. Inputs and outputs are bound by name, the
 * session runs over the binding, and the bound outputs are then collected as tensors. Each
 * operation on the handle first enters the binding's `OwnerThread` record, so a second thread
 * inside at the same time fails at once. The binding holds the session body, so the session lives
 * at least as long as the binding. The default CPU allocator is fetched on first use to receive
 * ONNX Runtime's output array.
 */
#include "vantro/ort/binding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include "vantro/ort/failure.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/memory.hpp"
#include "session/session_inner.hpp"

namespace vantro::ort {

// The record is guarded: the second argument says it is not unguarded.
IoBinding::IoBinding(std::shared_ptr<const SessionInner> session, capi::OrtIoBinding* handle)
    : session_(std::move(session)), owner_(std::make_unique<OwnerThread>("IoBinding", false)), handle_(handle) {}

// Moving `owner_` leaves it null in the source, which the destructor uses to tell a moved-from
// binding. The handle is nulled so it is released only once.
IoBinding::IoBinding(IoBinding&& other) noexcept
    : session_(std::move(other.session_)),
      owner_(std::move(other.owner_)),
      handle_(other.handle_),
      output_allocator_(std::move(other.output_allocator_)) {
  other.handle_ = nullptr;
}

// A success status with a null handle is treated as a failure.
Result<IoBinding> IoBinding::create(const Session& session) {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateIoBinding>(*api));
  capi::OrtIoBinding* handle = nullptr;
  VANTRO_TRY(status_to_result(create(session.handle(), &handle)));
  if (!handle) return fail(OrtError::null_pointer());
  return IoBinding(session.inner(), handle);
}

// Returns another handle on the same shared session body, not a new session.
Session IoBinding::session() const { return Session(session_); }

// A drop from a thread other than the current holder is only logged. The release still goes ahead.
IoBinding::~IoBinding() {
  if (!owner_) return;  // moved from
  if (auto text = owner_->foreign_holder_text("drop")) diag::error("vantro_ort::binding", *text);
  if (handle_) {
    if (auto api = ort_api()) {
      if (auto release = capi::entry<capi::fn::ReleaseIoBinding>(**api)) release(handle_);
    }
  }
}

// `which` selects the call: 0 binds an input value, 1 an output value, and any other value binds
// an output to device memory described by `target`. The access guard lives until return, so it
// covers the C call.
Status IoBinding::bind(const char* operation, std::string_view name, const void* target, int which) {
  VANTRO_TRY_ASSIGN(auto access, owner_->enter(operation));
  // The message is formatted only for a name that fails (this runs for every binding of every step).
  if (name.find('\0') != std::string_view::npos) return invalid(fmt::format("name contains NUL: {}", name));
  // Port names are short: a terminated copy on the stack, on the heap only for a long one.
  std::array<char, 128> small{};
  std::string large;
  const char* c_name = small.data();
  if (name.size() < small.size()) {
    std::memcpy(small.data(), name.data(), name.size());
  } else {
    large.assign(name);
    c_name = large.c_str();
  }
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  if (which == 0) {
    VANTRO_TRY_ASSIGN(auto f, require<capi::fn::BindInput>(*api));
    return status_to_result(f(handle_, c_name, static_cast<const capi::OrtValue*>(target)));
  }
  if (which == 1) {
    VANTRO_TRY_ASSIGN(auto f, require<capi::fn::BindOutput>(*api));
    return status_to_result(f(handle_, c_name, static_cast<const capi::OrtValue*>(target)));
  }
  VANTRO_TRY_ASSIGN(auto f, require<capi::fn::BindOutputToDevice>(*api));
  return status_to_result(f(handle_, c_name, static_cast<const capi::OrtMemoryInfo*>(target)));
}

Status IoBinding::bind_input(std::string_view name, const OrtTensor& tensor) {
  return bind("bind_input", name, tensor.value(), 0);
}
Status IoBinding::bind_output(std::string_view name, const OrtTensor& tensor) {
  return bind("bind_output", name, tensor.value(), 1);
}
Status IoBinding::bind_output_to_device(std::string_view name, const MemoryInfo& memory_info) {
  return bind("bind_output_to_device", name, memory_info.handle(), 2);
}

// Only inputs are cleared; outputs stay bound.
Status IoBinding::clear_inputs() {
  VANTRO_TRY_ASSIGN(auto access, owner_->enter("clear_inputs"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto clear_in, require<capi::fn::ClearBoundInputs>(*api));
  clear_in(handle_);
  return {};
}

// Clears inputs first, then outputs, under one access guard.
Status IoBinding::clear() {
  VANTRO_TRY_ASSIGN(auto access, owner_->enter("clear"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto clear_in, require<capi::fn::ClearBoundInputs>(*api));
  VANTRO_TRY_ASSIGN(auto clear_out, require<capi::fn::ClearBoundOutputs>(*api));
  clear_in(handle_);
  clear_out(handle_);
  return {};
}

// Returns one slot per bound output, in the order ONNX Runtime returns them. Outputs matching
// `exclude` come back as `nullopt`.
Result<std::vector<std::optional<OrtTensor>>> IoBinding::output_values(std::span<const capi::OrtValue* const> exclude) {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<std::optional<OrtTensor>>> {
  VANTRO_TRY_ASSIGN(auto access, owner_->enter("output_values"));
  const std::unordered_set<const capi::OrtValue*> excluded(exclude.begin(), exclude.end());
  if (!output_allocator_) {
    // The allocator is fetched once and reused on later calls.
    VANTRO_TRY_ASSIGN(output_allocator_, Allocator::default_cpu());
  }
  const auto& allocator = output_allocator_;
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get, require<capi::fn::GetBoundOutputValues>(*api));
  VANTRO_TRY_ASSIGN(auto free_fn, require<capi::fn::AllocatorFree>(*api));
  capi::OrtValue** values = nullptr;
  std::size_t count = 0;
  VANTRO_TRY(status_to_result(get(handle_, allocator->handle(), &values, &count)));
  std::vector<std::optional<OrtTensor>> out;
  if (count == 0) return out;
  if (!values) return fail(OrtError::null_pointer());
  // The handles are copied out before the array is freed with the same allocator that ONNX Runtime
  // used for it. The individual values stay ours to release.
  std::vector<capi::OrtValue*> handles(values, values + count);
  VANTRO_TRY(status_to_result(free_fn(allocator->handle(), values)));
  out.reserve(count);
  auto release = capi::entry<capi::fn::ReleaseValue>(*api);
  auto get_data = capi::entry<capi::fn::GetTensorMutableData>(*api);
  // Yields null when the entry is missing, the value is null, or the call fails. A failure's
  // status is released through `status_to_result` and its error is dropped.
  auto data_of = [&](const capi::OrtValue* v) -> void* {
    void* data = nullptr;
    if (!get_data || !v) return nullptr;
    if (auto* status = get_data(const_cast<capi::OrtValue*>(v), &data)) {
      (void)status_to_result(status);
      return nullptr;
    }
    return data;
  };
  // ONNX Runtime hands out a new value handle for every bound output, so a caller's own output is
  // recognised by its handle or by the memory it points to; such a returned handle is released here.
  std::unordered_set<void*> excluded_data;
  // The data addresses of the caller's excluded outputs are computed once, so the loop below needs
  // one lookup per handle.
  for (const auto* v : excluded) {
    if (void* d = data_of(v)) excluded_data.insert(d);
  }
  // Kind 1 is the caller's own handle. Kind 2 is a different handle over the same memory. For
  // example, if ONNX Runtime returns handle B for the caller's output A with the same data
  // address, B gets kind 2.
  auto excluded_kind = [&](capi::OrtValue* v) -> int {
    if (excluded.contains(v)) return 1;
    if (!excluded_data.empty()) {
      if (void* d = data_of(v); d && excluded_data.contains(d)) return 2;
    }
    return 0;
  };
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (const int kind = excluded_kind(handles[i])) {
      // Only kind 2 is released: that handle was newly handed out. A kind-1 handle still belongs
      // to the caller.
      if (kind == 2 && release) release(handles[i]);
      out.emplace_back(std::nullopt);
      continue;
    }
    auto tensor = OrtTensor::from_value(handles[i]);
    if (!tensor) {
      // The handles not wrapped yet were handed to us; release them with the tensors made so far.
      for (std::size_t j = i; j < handles.size(); ++j) {
        if (release && handles[j] && !excluded.contains(handles[j])) release(handles[j]);
      }
      return fail(std::move(tensor.error()));
    }
    out.emplace_back(std::move(*tensor));
  }
  return out;
  });
}

// No exclusions are passed, so every slot holds a value and the dereference below always finds
// one.
Result<std::vector<OrtTensor>> IoBinding::output_tensors() {
  VANTRO_TRY_ASSIGN(auto values, output_values({}));
  std::vector<OrtTensor> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

}  // namespace vantro::ort
