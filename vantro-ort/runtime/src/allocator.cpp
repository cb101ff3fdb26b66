/*
 * Wraps ONNX Runtime memory-info and allocator handles in owning objects. `MemoryInfo` describes
 * either CPU arena memory or a WebGPU buffer device, and it releases its handle when destroyed.
 * `Allocator` holds either the process's default CPU allocator or one created for a session's
 * device. A session allocator keeps the session body alive through a shared pointer. Every entry
 * point is looked up in the table from `ort_api`, and a missing entry or failing status becomes an
 * error before any handle is kept.
 */
#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::ort {

Result<MemoryInfo> MemoryInfo::cpu() {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateCpuMemoryInfo>(*api));
  capi::OrtMemoryInfo* info = nullptr;
  // A success status with a null handle is still treated as a failure.
  VANTRO_TRY(status_to_result(create(capi::kArenaAllocator, capi::kMemTypeDefault, &info)));
  if (!info) return fail(OrtError::null_pointer());
  return MemoryInfo("Cpu", info, 0);
}

Result<MemoryInfo> MemoryInfo::webgpu_buffer() {
  // Any name with an embedded NUL is refused before it reaches the C call.
  VANTRO_TRY_ASSIGN(auto name, to_c_string("WebGPU_Buffer", "memory device name contains NUL"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateMemoryInfo_V2>(*api));
  capi::OrtMemoryInfo* info = nullptr;
  VANTRO_TRY(status_to_result(create(name.c_str(), capi::kMemoryInfoDeviceGpu, 0, 0, capi::kDeviceMemoryDefault, 0,
                                  capi::kDeviceAllocator, &info)));
  if (!info) return fail(OrtError::null_pointer());
  return MemoryInfo(name, info, 0);
}

MemoryInfo::MemoryInfo(MemoryInfo&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), device_id_(other.device_id_) {
  other.handle_ = nullptr;
}

// Members are swapped rather than released. The moved-from object takes this one's former handle
// and frees it in its own destructor.
MemoryInfo& MemoryInfo::operator=(MemoryInfo&& other) noexcept {
  if (this != &other) {
    std::swap(name_, other.name_);
    std::swap(handle_, other.handle_);
    std::swap(device_id_, other.device_id_);
  }
  return *this;
}

// If the API table or the release entry cannot be obtained, the handle is left unreleased and no
// error is raised.
MemoryInfo::~MemoryInfo() {
  if (!handle_) return;
  auto api = ort_api();
  if (!api) return;
  if (auto release = capi::entry<capi::fn::ReleaseMemoryInfo>(**api)) release(handle_);
}

Allocator::Allocator(std::shared_ptr<const SessionInner> session, MemoryInfo info, const char* resource,
                     bool unguarded, capi::OrtAllocator* handle)
    : session_(std::move(session)),
      memory_info_(std::move(info)),
      owner_(std::make_unique<OwnerThread>(resource, unguarded)),
      handle_(handle) {}

Result<std::shared_ptr<Allocator>> Allocator::default_cpu() {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get, require<capi::fn::GetAllocatorWithDefaultOptions>(*api));
  capi::OrtAllocator* handle = nullptr;
  VANTRO_TRY(status_to_result(get(&handle)));
  VANTRO_TRY_ASSIGN(auto info, MemoryInfo::cpu());
  // Built with a null session and marked unguarded. Since the destructor only releases when
  // `session_` is set, this shared default allocator is never released here.
  return std::shared_ptr<Allocator>(new Allocator(nullptr, std::move(info), "Allocator(default CPU)", true, handle));
}

Result<std::shared_ptr<Allocator>> Allocator::session_device(const Session& session, MemoryInfo memory_info) {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateAllocator>(*api));
  capi::OrtAllocator* handle = nullptr;
  VANTRO_TRY(status_to_result(create(session.handle(), memory_info.handle(), &handle)));
  if (!handle) return fail(OrtError::null_pointer());
  // Holds the session body, so the session outlives this allocator. It is guarded and releasable.
  return std::shared_ptr<Allocator>(
      new Allocator(session.inner(), std::move(memory_info), "Allocator(session device)", false, handle));
}

// A drop while another thread holds the record is only logged. The release still goes ahead.
Allocator::~Allocator() {
  if (session_) {
    if (!owner_->unguarded()) {
      if (auto text = owner_->foreign_holder_text("drop")) diag::error("vantro_ort::allocator", *text);
    }
    if (handle_) {
      if (auto api = ort_api()) {
        if (auto release = capi::entry<capi::fn::ReleaseAllocator>(**api)) release(handle_);
      }
    }
  }
  // memory_info_ and then session_ are released by member destruction (declared in reverse).
}

}  // namespace vantro::ort
