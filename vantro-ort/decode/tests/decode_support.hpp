// Helpers of the decode-session tests: sessions over the decoder fixtures and a driver that feeds
// steps the way the decode loop does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "support.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::ort::test {

inline std::string decode_fixture(const std::string& name) { return std::string(VANTRO_FIXTURES_DIR) + "/" + name; }

// Sets VANTRO_ORT_LIB_DIR to the test runtime directory only when it is not already set, because
// the overwrite flag is 0, so a directory given in the caller's environment wins.
inline std::shared_ptr<OrtEnvironment> decode_env() {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return ok(OrtEnvironment::acquire("vantro-decode-tests"));
}

inline Session open_decoder(const std::string& name) {
  // Every decoder here is opened with the session config derived from a default RuntimeConfig, so
  // tests differ only by fixture file.
  const auto config = default_session_config(runtime_config::RuntimeConfig{});
  return ok(Session::create(decode_env(), decode_fixture(name), config));
}

// The declared mask and position roles and KV pairs of the fixtures:
// past_key_values.{l}.{key,value} -> present.{l}.{key,value}.
inline DecoderAbi kv_abi(int layers) {
  DecoderAbi abi;
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  // Emplacing both optionals makes the KV lists present even when layers is 0, in which case they
  // are empty rather than absent.
  abi.kv_inputs.emplace();
  abi.kv_outputs.emplace();
  // Inputs and outputs are pushed in the same order (layer by layer, key before value), so index i
  // of kv_inputs pairs with index i of kv_outputs; layers 2 gives past_key_values.0.key, .0.value,
  // .1.key, .1.value.
  for (int l = 0; l < layers; ++l) {
    for (const char* kind : {"key", "value"}) {
      abi.kv_inputs->push_back("past_key_values." + std::to_string(l) + "." + kind);
      abi.kv_outputs->push_back("present." + std::to_string(l) + "." + kind);
    }
  }
  return abi;
}

// Takes the final `vocab` values of the flattened logits, where vocab is the last dimension; a [1,
// 3, 16] tensor has 48 values and yields values 32..47, the row of the last position. The tensor
// must hold at least one full row.
inline std::vector<float> last_row(const OrtTensor& logits) {
  auto all = ok(logits.to_vec_f32());
  const auto vocab = static_cast<std::size_t>(logits.shape().back());
  return std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(vocab), all.end());
}

// Steps a session with the mask and positions the decode loop passes.
struct Driver {
  DecodeSession session;

  // Builds an all-ones mask over past plus new tokens and positions counting up from the current
  // length; with length 4 and two ids the mask has 6 ones and positions are {4, 5}.
  Result<OrtTensor> logits(const std::vector<std::int64_t>& ids) {
    const auto start = static_cast<std::int64_t>(session.length());
    std::vector<std::int64_t> mask(session.length() + ids.size(), 1);
    std::vector<std::int64_t> positions(ids.size());
    std::iota(positions.begin(), positions.end(), start);
    return session.step_logits(ids, mask, positions);
  }
  std::vector<float> row(const std::vector<std::int64_t>& ids) { return last_row(ok(logits(ids))); }
  // One-token step: the mask covers length + 1 positions and the single position is the current
  // length.
  TokenId sample(std::int64_t id) {
    const auto start = static_cast<std::int64_t>(session.length());
    std::vector<std::int64_t> mask(session.length() + 1, 1);
    return ok(session.step_and_sample(std::vector<std::int64_t>{id}, mask, std::vector<std::int64_t>{start}));
  }
  // Greedy tokens after a prompt.
  std::vector<TokenId> generate(const std::vector<std::int64_t>& prompt, int count) {
    std::vector<TokenId> out;
    // The first token is the argmax of the prompt's last row; each loop records `next` and then
    // feeds it, so `count` tokens come back after `count` single-token steps, and the token
    // sampled by the final step is not returned.
    auto next = static_cast<std::int64_t>(ok(argmax_last_row(ok(logits(prompt)))));
    for (int i = 0; i < count; ++i) {
      out.push_back(static_cast<TokenId>(next));
      next = sample(next);
    }
    return out;
  }
};

inline Driver open_driver(const std::string& name, int layers, DecodeSessionOptions options = {}) {
  const auto abi = kv_abi(layers);
  return Driver{ok(DecodeSession::create(open_decoder(name), options, &abi))};
}

inline std::vector<std::int64_t> prompt_of(std::size_t n, std::int64_t vocab, std::int64_t seed = 3) {
  std::vector<std::int64_t> ids(n);
  // Deterministic ids (seed + 7i + i²) mod vocab; with seed 3 and vocab 16 the first three are 3,
  // 11 and 21 % 16 = 5.
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>((seed + 7 * i + i * i) % vocab);
  return ids;
}

inline void expect_rows_near(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
  // ASSERT_EQ returns from this function on a size mismatch, so the element loop only runs on
  // equal lengths.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "logit " << i;
}

// The loaded runtime's table with a few entries replaced, installed for the guard's lifetime.
class RecordingTable {
 public:
  // Each replacement is a capture-free lambda, so it reaches the active instance through the
  // static current_; only one RecordingTable can be active at a time.
  RecordingTable() {
    real_ = ok(ort_api());
    // Copying the whole table first means every entry not replaced below still calls straight into
    // the loaded runtime.
    std::memcpy(&table_, real_, sizeof table_);
    current_ = this;
    // Releases are only recorded; the real entry is never called and success (nullptr) is
    // returned.
    capi::set_entry<capi::fn::SessionReleaseCapturedGraph>(table_, [](capi::OrtSession*, int id) -> capi::OrtStatus* {
      current_->released.push_back(id);
      return nullptr;
    });
    // Records every value passed, whatever the key; with fail_graph_options any value other than
    // "-1" is refused with status code 2 before reaching the runtime, while "-1" is still
    // forwarded.
    capi::set_entry<capi::fn::AddRunConfigEntry>(table_, [](capi::OrtRunOptions* o, const char* k,
                                                            const char* v) -> capi::OrtStatus* {
      current_->run_graph_ids.emplace_back(v);
      if (current_->fail_graph_options && std::string(v) != "-1") {
        return capi::entry<capi::fn::CreateStatus>(*current_->real_)(2, "run options refused");
      }
      return capi::entry<capi::fn::AddRunConfigEntry>(*current_->real_)(o, k, v);
    });
    capi::set_entry<capi::fn::RunWithBinding>(table_, [](capi::OrtSession* s, const capi::OrtRunOptions* o,
                                                  const capi::OrtIoBinding* b) -> capi::OrtStatus* {
      // runs counts every attempt, including the scripted failures below.
      ++current_->runs;
      // fail_next_run is one-shot: it is cleared before the failure status is returned, so the
      // following run goes through.
      if (current_->fail_next_run) {
        current_->fail_next_run = false;
        return capi::entry<capi::fn::CreateStatus>(*current_->real_)(6, "scripted run failure");
      }
      const auto& bound = current_->preallocated;
      // Pairs sort by binding pointer and then name, and the empty string sorts first, so
      // lower_bound lands on the first recorded output of binding b if it has any.
      const auto first = bound.lower_bound({b, std::string()});
      if (current_->fail_preallocated_outputs && first != bound.end() && first->first == b) {
        return capi::entry<capi::fn::CreateStatus>(*current_->real_)(6, "scripted refusal of caller outputs");
      }
      return capi::entry<capi::fn::RunWithBinding>(*current_->real_)(s, o, b);
    });
    capi::set_entry<capi::fn::BindOutput>(table_, [](capi::OrtIoBinding* b, const char* name,
                                              const capi::OrtValue* v) -> capi::OrtStatus* {
      // Records the (binding, name) pair as an output bound to a caller-supplied value.
      current_->preallocated.emplace(b, name);
      return capi::entry<capi::fn::BindOutput>(*current_->real_)(b, name, v);
    });
    capi::set_entry<capi::fn::BindOutputToDevice>(table_, [](capi::OrtIoBinding* b, const char* name,
                                                      const capi::OrtMemoryInfo* m) -> capi::OrtStatus* {
      // Binding the same name to device memory instead removes the pair, so only outputs still
      // bound to caller values can trigger fail_preallocated_outputs.
      current_->preallocated.erase({b, name});
      return capi::entry<capi::fn::BindOutputToDevice>(*current_->real_)(b, name, m);
    });
    capi::set_entry<capi::fn::GetBoundOutputValues>(table_, [](const capi::OrtIoBinding* b, capi::OrtAllocator* a,
                                                        capi::OrtValue*** out, std::size_t* n) -> capi::OrtStatus* {
      auto* status = capi::entry<capi::fn::GetBoundOutputValues>(*current_->real_)(b, a, out, n);
      // The swap only happens after the real call succeeded and returned at least one value; the
      // runtime's first value is released before being overwritten, and replace_first_output is
      // cleared so the swap happens once.
      if (!status && current_->replace_first_output && *n > 0) {
        capi::entry<capi::fn::ReleaseValue>(*current_->real_)((*out)[0]);
        (*out)[0] = const_cast<capi::OrtValue*>(current_->replace_first_output);
        current_->replace_first_output = nullptr;
      }
      return status;
    });
    // The scope is created last, after every replacement is in place in table_.
    scope_ = std::make_unique<ScopedApiTable>(&table_);
  }
  ~RecordingTable() { current_ = nullptr; }
  template <typename S>
  void remove() {
    // Clears entry S in the copied table only; the real runtime table is left as it was.
    capi::set_entry<S>(table_, nullptr);
  }

  std::vector<int> released;
  // Values given to AddRunConfigEntry, in call order.
  std::vector<std::string> run_graph_ids;
  bool fail_graph_options = false;
  bool fail_next_run = false;
  // Runs so far; with fail_preallocated_outputs, every run with an output bound to a caller's
  // tensor fails, as for a graph whose outputs cannot be written in place.
  int runs = 0;
  bool fail_preallocated_outputs = false;
  // (binding, output name) pairs currently bound to caller-supplied values.
  std::set<std::pair<const void*, std::string>> preallocated;
  // Not owned here; the next successful GetBoundOutputValues hands it out in place of the first
  // output.
  const capi::OrtValue* replace_first_output = nullptr;

 private:
  static inline RecordingTable* current_ = nullptr;
  const capi::OrtApi* real_ = nullptr;
  capi::OrtApi table_{};
  std::unique_ptr<ScopedApiTable> scope_;
};

}  // namespace vantro::ort::test
