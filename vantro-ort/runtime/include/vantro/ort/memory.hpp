// Memory descriptions and allocators.
#pragma once

#include <memory>
#include <string>

#include "vantro/ort/c_api.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/thread_affinity.hpp"

namespace vantro::ort {

class Session;
struct SessionInner;

// Move-only: copying is deleted, so each OrtMemoryInfo handle has a single owning object. The name
// and device id are kept beside the handle so they can be read directly.
class MemoryInfo {
 public:
  static Result<MemoryInfo> cpu();
  static Result<MemoryInfo> webgpu_buffer();

  MemoryInfo(MemoryInfo&& other) noexcept;
  MemoryInfo& operator=(MemoryInfo&& other) noexcept;
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;
  ~MemoryInfo();

  const std::string& name() const { return name_; }
  capi::OrtMemoryInfo* handle() const { return handle_; }
  int device_id() const { return device_id_; }

 private:
  MemoryInfo(std::string name, capi::OrtMemoryInfo* handle, int device_id)
      : name_(std::move(name)), handle_(handle), device_id_(device_id) {}
  std::string name_;
  capi::OrtMemoryInfo* handle_ = nullptr;
  int device_id_ = 0;
};

// ONNX Runtime's default CPU allocator, or an allocator bound to a session's device. A
// session-device allocator holds a shared reference to its session, which therefore outlives it.
class Allocator {
 public:
  static Result<std::shared_ptr<Allocator>> default_cpu();
  // Takes the memory description by value; since MemoryInfo cannot be copied, the caller must move
  // it in. The allocator then keeps it, readable through memory_info().
  static Result<std::shared_ptr<Allocator>> session_device(const Session& session, MemoryInfo memory_info);
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  capi::OrtAllocator* handle() const { return handle_; }
  const MemoryInfo& memory_info() const { return memory_info_; }
  const OwnerThread& owner() const { return *owner_; }
  bool has_session() const { return session_ != nullptr; }

 private:
  Allocator(std::shared_ptr<const SessionInner> session, MemoryInfo info, const char* resource, bool unguarded,
            capi::OrtAllocator* handle);
  // Holds the session of a session-device allocator, keeping that session alive as long as the
  // allocator; has_session() reports whether one is held.
  std::shared_ptr<const SessionInner> session_;
  MemoryInfo memory_info_;
  // owner() dereferences this without a check, so every constructed Allocator must have it set.
  std::unique_ptr<OwnerThread> owner_;
  capi::OrtAllocator* handle_;
};

}  // namespace vantro::ort
