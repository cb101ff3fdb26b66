/*
 * Backs each KV page with one zero-filled anonymous host mapping. The mapping is split into four
 * consecutive regions sized by the PageLayout: f32 data, f32 quantization scales, int8 bytes and
 * fp8 bytes. view() carves these regions out of the mapping, and host_slices_mut and
 * copy_from_host set written_. zero() and the copy constructor use that flag to skip clearing or
 * copying a store that was never handed out for writing. The scales are kept at 1.0 whenever the
 * rest of the store is zero, and the factory refuses disk residency and builds stores under the
 * page allocation guard.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "page_table/allocation_failure.hpp"
#include "vantro/base/try.hpp"
#include "vantro/kv/page_table.hpp"

namespace vantro::kv {
namespace {
// An anonymous private mapping of at least `bytes`, zero until written; no memory for 0 bytes.
base::AnonymousMapping map_zeroed(std::uint64_t bytes) {
  // size_t may be narrower than uint64_t, so a byte count it cannot hold is reported as bad_alloc
  // before the cast is reached.
  if (bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  auto mapped = base::AnonymousMapping::map(static_cast<std::size_t>(bytes));
  if (!mapped) throw std::bad_alloc();
  return std::move(*mapped);
}
}  // namespace

HostPageStore::HostPageStore(PageResidency residency, const PageLayout& layout)
    : residency_(residency), layout_(layout) {
  memory_ = map_zeroed(layout_.byte_size());
  set_scales();
}

HostPageStore::HostPageStore(const HostPageStore& other) : residency_(other.residency_), layout_(other.layout_) {
  memory_ = map_zeroed(layout_.byte_size());
  if (other.written_) {
    // The source may hold data, so every byte is copied, scales included; a never-written source
    // is all zero apart from 1.0 scales, which the else branch rebuilds without copying.
    std::memcpy(memory_.data(), other.memory_.data(), layout_.byte_size());
    written_ = true;
  } else {
    set_scales();
  }
}

HostPageStore::~HostPageStore() = default;

PageHostViewMut HostPageStore::view() const {
  // Regions follow each other as data, scales, int8, fp8; the scales come right after the f32 data
  // so both float arrays share the mapping's alignment, and the byte regions go last.
  auto* data = reinterpret_cast<float*>(memory_.data());
  float* scales = data + layout_.f32_elements;
  auto* int8 = reinterpret_cast<std::int8_t*>(scales + layout_.scale_count);
  auto* fp8 = reinterpret_cast<std::uint8_t*>(int8 + layout_.int8_bytes);
  return {{data, layout_.f32_elements},
          {int8, layout_.int8_bytes},
          {fp8, layout_.fp8_bytes},
          {scales, layout_.scale_count}};
}

// Scales read 1.0 in a zeroed store; only their own memory is touched.
void HostPageStore::set_scales() {
  const auto scales = view().quant_scales;
  std::fill(scales.begin(), scales.end(), 1.0f);
}

std::string HostPageStore::debug() const {
  return fmt::format(
      "HostPageStore {{ residency: {}, data: [{} f32], quantized_data: [{} bytes], fp8_data: [{} bytes], "
      "quant_scales: [{} f32] }}",
      residency_.debug(), layout_.f32_elements, layout_.int8_bytes, layout_.fp8_bytes, layout_.scale_count);
}

void HostPageStore::zero() {
  // A store never handed out for writing is already zero with 1.0 scales, so there is nothing to
  // do.
  if (!written_) return;
  written_ = false;
  // Private anonymous pages given back read as zeros on the next touch. Locked memory refuses
  // (mlockall), and is cleared in place.
  if (!memory_.discard()) std::memset(memory_.data(), 0, layout_.byte_size());
  // Both clearing paths leave the scales at 0, so they are set back to 1.0.
  set_scales();
}

std::expected<PageHostView, KvError> HostPageStore::host_slices() const {
  const PageHostViewMut v = view();
  return PageHostView{v.data, v.quantized_data, v.fp8_data, v.quant_scales};
}

std::expected<PageHostViewMut, KvError> HostPageStore::host_slices_mut() {
  // Handing out mutable slices marks the store written even if the caller stores nothing.
  written_ = true;
  return view();
}

std::expected<std::uint64_t, KvError> HostPageStore::copy_into(PageStore& target) const {
  // The copy goes through the target's own copy_from_host, so a target with a different layout
  // fails with its own error; on success the result is this store's byte count.
  VANTRO_TRY(target.copy_from_host(*host_slices()));
  return byte_size();
}

std::expected<void, KvError> HostPageStore::copy_from_host(const PageHostView& v) {
  // All four region sizes must match exactly; on a mismatch nothing is written.
  if (v.data.size() != layout_.f32_elements || v.quantized_data.size() != layout_.int8_bytes ||
      v.fp8_data.size() != layout_.fp8_bytes || v.quant_scales.size() != layout_.scale_count) {
    return std::unexpected(KvError(KvError::PageStoreLayoutMismatch{}));
  }
  const PageHostViewMut to = view();
  written_ = true;
  std::copy(v.data.begin(), v.data.end(), to.data.begin());
  std::copy(v.quantized_data.begin(), v.quantized_data.end(), to.quantized_data.begin());
  std::copy(v.fp8_data.begin(), v.fp8_data.end(), to.fp8_data.begin());
  std::copy(v.quant_scales.begin(), v.quant_scales.end(), to.quant_scales.begin());
  return {};
}

// The copy constructor maps fresh memory, so the clone has its own pages.
std::unique_ptr<PageStore> HostPageStore::boxed_clone() const { return std::make_unique<HostPageStore>(*this); }

std::expected<void, KvError> HostPageStoreFactory::ensure_supported(const PageResidency& residency) const {
  // Only disk residency is refused; every other kind is served from this host mapping.
  if (residency.kind == PageResidency::Kind::Disk) {
    return std::unexpected(
        KvError(KvError::PageStoreAllocationFailed{"host-page-store has no disk page representation"}));
  }
  return {};
}

std::expected<std::unique_ptr<PageStore>, KvError> HostPageStoreFactory::create(const PageResidency& residency,
                                                                                 const PageLayout& layout) const {
  // map_zeroed reports failure by throwing bad_alloc, and construction runs inside base::guard
  // with page_allocation_failure.
  return vantro::base::guard(
      page_allocation_failure, [&]() -> std::expected<std::unique_ptr<PageStore>, KvError> {
        return std::make_unique<HostPageStore>(residency, layout);
      });
}

}  // namespace vantro::kv
