/*
 * Checks the exact display and debug texts of several KvError variants, one case each, so a change
 * to any wording or field order fails here. Display is the sentence shown to users; debug names
 * the variant and its fields in struct-like form, with strings quoted and residencies written as
 * Gpu(n), Cpu or Disk.
 */
#include <gtest/gtest.h>

#include "vantro/kv/error.hpp"

using namespace vantro::kv;

TEST(KvError, DisplayAndDebugTexts) {
  struct Case {
    KvError error;
    const char* display;
    const char* debug;
  };
  // Unit variants such as InvalidWindowSize debug as their bare name, and single-field ones such
  // as SequenceNotFound as Name(value).
  const Case cases[] = {
      {KvError::RewindBelowSinkNotMaterializable{3, 16},
       "cannot materialize sequence at position 3 without rewinding: it is inside the 16 pinned attention-sink "
       "tokens, and rewinding there resets the window bookkeeping this read cannot reproduce. Fix by rewinding "
       "first and then materializing, or by choosing a position at or above 16",
       "RewindBelowSinkNotMaterializable { position: 3, sink_len: 16 }"},
      {KvError::PageStoreWrongResidency{PageResidency::gpu(0), PageResidency::cpu()},
       "KV page store factory returned residency Cpu when Gpu(0) was requested",
       "PageStoreWrongResidency { requested: Gpu(0), actual: Cpu }"},
      {KvError::StateMigrationFailed{4, "bookkeeping-only", "host-page-store", PageResidency::gpu(1),
                                     PageResidency::disk(), "no"},
       "cannot migrate state page 4 (bookkeeping-only) from Gpu(1) to Disk with backend 'host-page-store': no; keep "
       "the current copy or configure a backend that supports this storage type and target",
       "StateMigrationFailed { page_id: 4, storage_types: \"bookkeeping-only\", backend: \"host-page-store\", from: "
       "Gpu(1), to: Disk, reason: \"no\" }"},
      {KvError::InvalidWindowSize{}, "Sliding-window size must be greater than zero", "InvalidWindowSize"},
      {KvError::SequenceNotFound{9}, "Sequence 9 not found", "SequenceNotFound(9)"},
      {KvError::PagedSlotOverflow{-5}, "paged index value -5 does not fit in an int32 index tensor",
       "PagedSlotOverflow { slot: -5 }"},
      {KvError::InvalidKvLayer{-1, 4}, "Invalid KV layer -1 for model with 4 layers",
       "InvalidKvLayer { layer: -1, num_layers: 4 }"},
  };
  for (const auto& c : cases) {
    // Both forms are compared for every case, so a variant's two texts cannot drift apart
    // unnoticed.
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}
