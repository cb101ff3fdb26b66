// The logits processors of the chain. Each leaves the row untouched when its own parameter is
// inert or out of range, whatever validation allowed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::decode {

// Temperature and the truncation, mirostat and XTC processors below are placed in the chain only
// when the request samples; a greedy request, or one at temperature 0, gets none of them.
class Temperature final : public LogitsProcessor {
 public:
  explicit Temperature(float temperature) : temperature_(temperature) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "temperature"; }

 private:
  float temperature_;
};

// --- penalties -------------------------------------------------------------------------------

class RepetitionPenalty final : public LogitsProcessor {
 public:
  // An empty window_ is kept as it is; the penalties, including this one, come first in the chain,
  // so they act on the row before the stop-sequence check and the constraint mask.
  RepetitionPenalty(std::optional<std::uint64_t> window, float penalty) : window_(window), penalty_(penalty) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "repetition_penalty"; }

 private:
  std::optional<std::uint64_t> window_;
  float penalty_;
};

class FrequencyPenalty final : public LogitsProcessor {
 public:
  explicit FrequencyPenalty(float penalty) : penalty_(penalty) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "frequency_penalty"; }

 private:
  float penalty_;
};

class PresencePenalty final : public LogitsProcessor {
 public:
  explicit PresencePenalty(float penalty) : penalty_(penalty) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "presence_penalty"; }

 private:
  float penalty_;
};

// Penalises tokens that would extend a repetition of the history's recent suffix.
class Dry final : public LogitsProcessor {
 public:
  // The settings are moved in once, so the sequence breakers are owned by this processor for the
  // life of the request.
  explicit Dry(DrySettings settings) : settings_(std::move(settings)) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "dry"; }

 private:
  DrySettings settings_;
};

class StopSequences final : public LogitsProcessor {
 public:
  explicit StopSequences(std::vector<StopSequence> entries) : entries_(std::move(entries)) {}
  // The row is never changed here: apply always succeeds, and the work is done after each commit
  // by should_stop.
  Applied apply(std::span<float>, const SamplingContext&) const override { return {}; }
  std::string_view name() const override { return "stop_sequence"; }
  // The returned index points into entries_, so entries_ keeps the caller's order for that index
  // to mean anything.
  std::optional<std::size_t> should_stop(const SamplingContext& context) const override;
  // Because apply leaves every logit as it is, this processor does not rule out the device greedy
  // path, unlike the processors that keep the default of false.
  bool keeps_logits() const override { return true; }

 private:
  std::vector<StopSequence> entries_;
};

// --- truncation ------------------------------------------------------------------------------

class TopK final : public LogitsProcessor {
 public:
  explicit TopK(std::uint64_t k) : k_(k) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_k"; }

 private:
  std::uint64_t k_;
};

class TopP final : public LogitsProcessor {
 public:
  explicit TopP(float p) : p_(p) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_p"; }

 private:
  float p_;
};

// Holds a k and a p together so both cuts happen in one processor instead of as separate TopK and
// TopP steps.
class TopKTopP final : public LogitsProcessor {
 public:
  TopKTopP(std::uint64_t k, float p) : k_(k), p_(p) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_k_top_p"; }

 private:
  std::uint64_t k_;
  float p_;
};

class MinP final : public LogitsProcessor {
 public:
  explicit MinP(float min_p) : min_p_(min_p) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "min_p"; }

 private:
  float min_p_;
};

class TopA final : public LogitsProcessor {
 public:
  explicit TopA(float top_a) : top_a_(top_a) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "top_a"; }

 private:
  float top_a_;
};

class TypicalP final : public LogitsProcessor {
 public:
  explicit TypicalP(float typical_p) : typical_p_(typical_p) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "typical_p"; }

 private:
  float typical_p_;
};

// --- stateful --------------------------------------------------------------------------------

// Steers the surprise of the chosen tokens towards tau by a running bound mu, fed back from the
// token actually generated after the previous step.
class Mirostat final : public LogitsProcessor {
 public:
  // The running bound starts at twice tau: with tau 5 the first step uses mu 10, and each later
  // step moves it by eta.
  Mirostat(float tau, float eta, MirostatVersion version) : mu_(2.0f * tau), tau_(tau), eta_(eta), version_(version) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override {
    return version_ == MirostatVersion::V1 ? "mirostat_v1" : "mirostat_v2";
  }
  // Reads the current value of the running bound, which changes from one call to apply to the
  // next.
  float mu() const;

 private:
  // Keeps the probabilities of the last row together with how many tokens had been generated then,
  // so the next call can find the token committed after that row and feed its surprise back into
  // mu_.
  struct Previous {
    std::vector<float> probabilities;
    std::size_t generated_count;
  };
  void apply_locked(std::span<float> logits, const SamplingContext& context, std::vector<float> probs) const;

  // These members are mutable because apply is const yet updates the feedback state on every step;
  // lock_ serialises concurrent calls on the one instance.
  mutable std::mutex lock_;
  mutable bool poisoned_ = false;
  mutable std::optional<Previous> previous_;
  mutable float mu_;
  float tau_;
  float eta_;
  MirostatVersion version_;
};

// Exclude top choices: on a random share of the steps, removes every token above the threshold
// except the least probable of them. Draws one word of its own generator per call.
class Xtc final : public LogitsProcessor {
 public:
  // The generator is stored per instance; for a request without a seed it is seeded from the
  // chain's entropy source, so two such requests do not share a sequence of draws.
  Xtc(float probability, float threshold, SamplingRng generator)
      : generator_(generator), probability_(probability), threshold_(threshold) {}
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return "xtc"; }

 private:
  mutable std::mutex lock_;
  mutable bool poisoned_ = false;
  // Mutable for the same reason as in Mirostat: apply is const but advances the generator by one
  // word each call.
  mutable SamplingRng generator_;
  float probability_;
  float threshold_;
};

}  // namespace vantro::engine::decode
