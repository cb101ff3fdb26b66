/*
 * HostPageStore keeps one KV page as four host vectors sized from a PageLayout: f32 data, int8
 * bytes, FP8 bytes and f32 quantization scales. The written_ flag records whether a mutable view
 * was handed out or a host copy landed, so zero() only refills buffers that may have changed. A
 * store-to-store copy passes through a read-only host view: copy_into hands this store's view to
 * the target's copy_from_host, which accepts it only when all four lengths match.
 * HostPageStoreFactory turns down the Disk residency and builds host stores for Gpu and Cpu.
 */
#include <fmt/format.h>

#include <algorithm>

#include "page_table/allocation_failure.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"
#include "vantro/kv/page_table.hpp"

namespace vantro::kv {
namespace {
using base::saturating_add;
}  // namespace

// The buffers start in the state zero() restores (data zero, scales 1.0), so a new store with
// written_ false already holds the zeroed contents.
HostPageStore::HostPageStore(PageResidency residency, const PageLayout& layout)
    : residency_(residency),
      data_(layout.f32_elements, 0.0f),
      quantized_data_(layout.int8_bytes, 0),
      fp8_data_(layout.fp8_bytes, 0),
      quant_scales_(layout.scale_count, 1.0f) {}

std::string HostPageStore::debug() const {
  return fmt::format(
      "HostPageStore {{ residency: {}, data: [{} f32], quantized_data: [{} bytes], fp8_data: [{} bytes], "
      "quant_scales: [{} f32] }}",
      residency_.debug(), data_.size(), quantized_data_.size(), fp8_data_.size(), quant_scales_.size());
}

std::uint64_t HostPageStore::byte_size() const {
  // f32 data and scales count 4 bytes per element, int8 and FP8 one byte each. For example, 8
  // floats, 16 int8 bytes, no FP8 and 2 scales give 16 + 4 * 10 = 56. Only the outer addition
  // saturates.
  return saturating_add(quantized_data_.size() + fp8_data_.size(), 4 * (data_.size() + quant_scales_.size()));
}

void HostPageStore::zero() {
  // An unwritten store already holds the zeroed contents, so repeated zeroing of a free page costs
  // nothing.
  if (!written_) return;
  written_ = false;
  std::fill(data_.begin(), data_.end(), 0.0f);
  std::fill(quantized_data_.begin(), quantized_data_.end(), 0);
  std::fill(fp8_data_.begin(), fp8_data_.end(), 0);
  // Scales go back to 1.0, not 0, matching the constructor.
  std::fill(quant_scales_.begin(), quant_scales_.end(), 1.0f);
}

std::expected<PageHostView, KvError> HostPageStore::host_slices() const {
  return PageHostView{data_, quantized_data_, fp8_data_, quant_scales_};
}

std::expected<PageHostViewMut, KvError> HostPageStore::host_slices_mut() {
  // The store cannot see writes made through the returned spans, so taking a mutable view alone
  // marks the store written.
  written_ = true;
  return PageHostViewMut{data_, quantized_data_, fp8_data_, quant_scales_};
}

std::expected<std::uint64_t, KvError> HostPageStore::copy_into(PageStore& target) const {
  // The target checks the layout. On its error nothing is counted and the error passes through
  // unchanged.
  if (auto r = target.copy_from_host(PageHostView{data_, quantized_data_, fp8_data_, quant_scales_}); !r)
    return std::unexpected(std::move(r.error()));
  // The byte count reported for a successful copy is this store's full size, not a count of
  // changed bytes.
  return byte_size();
}

std::expected<void, KvError> HostPageStore::copy_from_host(const PageHostView& v) {
  // All four lengths must match exactly. On a mismatch nothing is copied and written_ stays as it
  // was.
  if (v.data.size() != data_.size() || v.quantized_data.size() != quantized_data_.size() ||
      v.fp8_data.size() != fp8_data_.size() || v.quant_scales.size() != quant_scales_.size()) {
    return std::unexpected(KvError(KvError::PageStoreLayoutMismatch{}));
  }
  written_ = true;
  std::copy(v.data.begin(), v.data.end(), data_.begin());
  std::copy(v.quantized_data.begin(), v.quantized_data.end(), quantized_data_.begin());
  std::copy(v.fp8_data.begin(), v.fp8_data.end(), fp8_data_.begin());
  std::copy(v.quant_scales.begin(), v.quant_scales.end(), quant_scales_.begin());
  return {};
}

std::unique_ptr<PageStore> HostPageStore::boxed_clone() const { return std::make_unique<HostPageStore>(*this); }

std::expected<void, KvError> HostPageStoreFactory::ensure_supported(const PageResidency& residency) const {
  // Only Disk is turned down. Gpu and Cpu residencies both pass, and create builds the same host
  // store for either.
  if (residency.kind == PageResidency::Kind::Disk) {
    return std::unexpected(
        KvError(KvError::PageStoreAllocationFailed{"host-page-store has no disk page representation"}));
  }
  return {};
}

std::expected<std::unique_ptr<PageStore>, KvError> HostPageStoreFactory::create(const PageResidency& residency,
                                                                                 const PageLayout& layout) const {
  return vantro::base::guard(
      page_allocation_failure, [&]() -> std::expected<std::unique_ptr<PageStore>, KvError> {
        return std::make_unique<HostPageStore>(residency, layout);
      });
}

}  // namespace vantro::kv
