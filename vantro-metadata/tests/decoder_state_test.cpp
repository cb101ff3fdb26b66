// The decoder state contract is derived once per document and shared by every caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace vantro::metadata;

namespace {

struct FakeContract {
  std::string component;
};

}  // namespace

TEST(DecoderState, DerivedOnceAndShared) {
  auto doc = read_inference_metadata("pipeline: {workflow: {manifest: {}, components: {}, steps: []}}",
                                     DocumentFormat::Yaml);
  ASSERT_TRUE(doc);
  std::atomic<int> runs = 0;
  std::function<std::optional<FakeContract>(const InferenceMetadata&)> derive = [&](const InferenceMetadata&) {
    ++runs;
    return std::optional<FakeContract>(FakeContract{"decoder"});
  };
  // A copy taken before the first call starts empty.
  InferenceMetadata early = *doc;
  std::vector<const FakeContract*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = resolved_decoder_state_contract(*doc, derive); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->component, "decoder");
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // A copy made after the first call carries the same contract; the early copy derives its own.
  InferenceMetadata late = *doc;
  EXPECT_EQ(resolved_decoder_state_contract(late, derive), seen[0]);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(resolved_decoder_state_contract(early, derive), nullptr);
  EXPECT_EQ(runs.load(), 2);
  // Without a pipeline: none, every time, derived from nothing.
  InferenceMetadata bare;
  EXPECT_EQ(resolved_decoder_state_contract(bare, derive), nullptr);
  EXPECT_EQ(resolved_decoder_state_contract(bare, derive), nullptr);
  EXPECT_EQ(runs.load(), 2);
  // No single component: none.
  std::function<std::optional<FakeContract>(const InferenceMetadata&)> none = [](const InferenceMetadata&) {
    return std::optional<FakeContract>();
  };
  InferenceMetadata other = *read_inference_metadata("pipeline: {workflow: {manifest: {}, components: {}, steps: []}}",
                                                     DocumentFormat::Yaml);
  EXPECT_EQ(resolved_decoder_state_contract(other, none), nullptr);
}
