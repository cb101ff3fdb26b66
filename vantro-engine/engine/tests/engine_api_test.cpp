/*
 * Tests the engine's public surface. It covers finish-reason texts, how generation overrides lie
 * over default options, refusals at load with their exact messages, end ids declared in
 * genai_config.json, KV aliasing modes on a grouped-query package, and how EngineError wraps
 * component errors and keeps their kind through added context, early returns and guarded throws.
 * Load tests copy fixture packages into the temp directory and patch one string of their metadata
 * there, so the fixtures themselves are never changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "engine/errors/component_errors.hpp"
#include "requests.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/engine/engine.hpp"

using namespace vantro::engine;

// A stop sequence carries its index after a colon; every other kind prints a fixed word.
TEST(FinishReason, Texts) {
  struct Case {
    FinishReason reason;
    const char* text;
  };
  const Case cases[] = {
      {{FinishReason::Kind::MaxTokens}, "max_tokens"},
      {{FinishReason::Kind::EosToken}, "eos_token"},
      {FinishReason::stop_sequence(0), "stop_sequence:0"},
      {FinishReason::stop_sequence(2), "stop_sequence:2"},
      {{FinishReason::Kind::Length}, "length"},
      {{FinishReason::Kind::ToolCalls}, "tool_calls"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.text(), c.text);
}

TEST(GenerationOverrides, LaidOverOptions) {
  struct Case {
    std::optional<bool> greedy;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint64_t> top_k;
    bool want_greedy;
    float want_temperature;
    float want_top_p;
    std::uint64_t want_top_k;
  };
  // Each row gives the greedy, temperature, top_p and top_k overrides, then the expected options.
  // An unset override leaves the default (greedy on, 1.0, 1.0, top_k 0), and a top_k of 0 alone
  // keeps greedy on.
  const Case cases[] = {
      {{}, {}, {}, {}, true, 1.0f, 1.0f, 0},
      {false, 0.7f, {}, {}, false, 0.7f, 1.0f, 0},
      // A temperature of exactly zero (negative zero included) forces greedy decoding.
      {false, 0.0f, {}, {}, true, 0.0f, 1.0f, 0},
      {false, -0.0f, {}, {}, true, -0.0f, 1.0f, 0},
      {false, {}, 0.5f, {}, false, 1.0f, 0.5f, 0},
      {{}, {}, {}, 0, true, 1.0f, 1.0f, 0},
      {false, {}, {}, 7, false, 1.0f, 1.0f, 7},
  };
  for (const auto& c : cases) {
    GenerationOverrides overrides;
    overrides.greedy = c.greedy;
    overrides.temperature = c.temperature;
    overrides.top_p = c.top_p;
    overrides.top_k = c.top_k;
    GenerateOptions options;
    apply_generation_overrides(options, overrides);
    EXPECT_EQ(options.greedy, c.want_greedy);
    EXPECT_EQ(options.temperature, c.want_temperature);
    EXPECT_EQ(options.top_p, c.want_top_p);
    EXPECT_EQ(options.top_k, c.want_top_k);
  }
}

// The whole message is compared, so any change to the wording of this refusal must change this
// text too.
TEST(EngineLoad, DirectoryWithoutWorkflowIsRefusedNamingItTwice) {
  // A decoder and its tokenizer, but neither inference metadata nor genai_config.json.
  const std::filesystem::path fixture = std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-nokv";
  // The fixed temp path is cleared first so that a leftover from an earlier run cannot change the
  // outcome.
  const auto dir = std::filesystem::temp_directory_path() / "vantro-engine-no-workflow";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fixture / "model.onnx", dir / "decoder.onnx");
  std::filesystem::copy_file(fixture / "tokenizer.json", dir / "tokenizer.json");
  auto engine = Engine::load(dir, EngineConfig{});
  ASSERT_FALSE(engine.has_value());
  const std::string d = dir.string();
  EXPECT_EQ(engine.error().to_string(),
            d + ": this package declares no pipeline.workflow.\n\nA single decoder is declared "
                "exactly like every other pipeline: a workflow with one ONNX component whose ports "
                "carry roles, a state_service group owning its KV cache, and a generation loop. "
                "Packages carrying the retired `model.io` block are no longer loadable.\n\nConvert "
                "the package once, offline:\n    migrate_model_io " + d + "\n\nNeither genai_config.json nor an "
                "inference-metadata document (inference_metadata.yaml, inference_metadata.yml or "
                "inference_metadata.json) is in " + d + ", so nothing declares the decoder's workflow: put the "
                "genai_config.json that the model's exporter wrote beside its graph into that directory, or add an "
                "inference_metadata.yaml whose pipeline.workflow declares the decoder.");
}

// A copy of the tiny-kv directory whose genai_config.json has `from` replaced by `to`.
std::filesystem::path tiny_kv_with(const std::string& name, const std::string& from, const std::string& to) {
  // Each name gets its own directory, which is removed and recopied on every call. Only the first
  // occurrence of `from` is replaced, and a missing `from` throws, so a changed fixture fails
  // loudly instead of testing the wrong thing.
  const auto dir = std::filesystem::temp_directory_path() / ("vantro-engine-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::copy(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-kv", dir,
                        std::filesystem::copy_options::recursive);
  std::ifstream in(dir / "genai_config.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("genai_config.json of tiny-kv lacks " + from);
  text.replace(at, from.size(), to);
  // The temporary stream is flushed and closed at the end of this statement, before the caller
  // loads the directory.
  std::ofstream(dir / "genai_config.json") << text;
  return dir;
}

TEST(EngineGenerate, EndIdsDeclaredByGenaiConfigEndTheTurn) {
  GenerateRequest request;
  request.prompt = PromptTokens{{2, 3}};
  request.options.max_new_tokens = 12;
  auto plain = Engine::load(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-kv", EngineConfig{});
  ASSERT_TRUE(plain) << plain.error().to_string();
  const auto full = plain->generate(request);
  ASSERT_TRUE(full && full->token_ids.size() >= 5);
  // A token the tokenizer does not call an end token, declared alone or in a list.
  const TokenId stop = full->token_ids[3];
  const std::vector<TokenId> want(full->token_ids.begin(), std::find(full->token_ids.begin(), full->token_ids.end(), stop) + 1);
  const std::string id = std::to_string(stop);
  // The id is declared once alone and once in a list behind an unrelated id (stop + 100), so the
  // list form must find it in any position.
  for (const auto& declared : {id, "[" + std::to_string(stop + 100) + ", " + id + "]"}) {
    // Both declarations reuse the "declared-eos" directory, which is recopied each time, and each
    // replaces the fixture's `"eos_token_id": 0`.
    auto engine = Engine::load(tiny_kv_with("declared-eos", "\"eos_token_id\": 0", "\"eos_token_id\": " + declared),
                               EngineConfig{});
    ASSERT_TRUE(engine) << engine.error().to_string();
    auto out = engine->generate(request);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->token_ids, want) << declared;
    EXPECT_EQ(out->finish_reason.text(), "eos_token") << declared;
  }
}

// A copy of the grouped-query transformer package whose KV group declares `aliasing`.
std::filesystem::path gqa_package_with(const std::string& aliasing) {
  // The aliasing value is part of the directory name, so each mode gets its own copy.
  const auto dir = std::filesystem::temp_directory_path() / ("vantro-engine-gqa-" + aliasing);
  std::filesystem::remove_all(dir);
  std::filesystem::copy(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-transformer-gqa-package", dir,
                        std::filesystem::copy_options::recursive);
  std::ifstream in(dir / "inference_metadata.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string from = "\"aliasing\": \"permitted\"";
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("the grouped-query package declares no " + from);
  text.replace(at, from.size(), "\"aliasing\": \"" + aliasing + "\"");
  std::ofstream(dir / "inference_metadata.json") << text;
  return dir;
}

TEST(EngineLoad, AliasingPackagesDecodeInTheSharedKvBufferWithTheRebindingIds) {
  // Forbidden aliasing decodes by zero-copy rebinding, while permitted and required both take the
  // shared fixed-capacity buffer.
  const std::string shared = "past-present kv=shared-buffer (fixed capacity, capture-eligible) max_len=256";
  const std::string rebind = "past-present kv=zero-copy-rebind (growing past, capture-ineligible)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forbidden", rebind}, {"permitted", shared}, {"required", shared}};
  const std::vector<TokenId> prompt = {300, 41, 977, 12, 5, 88};
  // Unset: one capacity bucket for the whole turn; 16: the shared buffers grow twice within it.
  for (const char* min_bucket : {static_cast<const char*>(nullptr), "16"}) {
    // The variable is set only for the growing pass and is removed at the end of each pass.
    if (min_bucket) ::setenv("VANTRO_KV_MIN_BUCKET", min_bucket, 1);
    // Reset for each pass. The first case, forbidden (rebinding), fixes the reference tokens that
    // every later mode and the second turn must reproduce.
    std::optional<std::vector<TokenId>> rebinding_ids;
    for (const auto& [aliasing, path] : cases) {
      const auto where = aliasing + (min_bucket ? ", growing" : "");
      auto events = std::make_shared<vantro::diag::CapturingSubscriber>();
      std::optional<std::string> announced;
      {
        // The subscriber covers only this case's load and generation, so only its own "resolved
        // decode path" events are read, and the last match wins.
        vantro::diag::ScopedSubscriber scope(events);
        auto engine = Engine::load(gqa_package_with(aliasing), EngineConfig{});
        ASSERT_TRUE(engine) << where << ": " << engine.error().to_string();
        for (const auto& e : events->matching("resolved decode path")) announced = *e.field("decode_path");
        auto out = engine->generate(test_requests::token_request(prompt, 40));
        ASSERT_TRUE(out) << where << ": " << out.error().to_string();
        ASSERT_EQ(out->token_ids.size(), 40u) << where;
        if (!rebinding_ids) rebinding_ids = out->token_ids;
        EXPECT_EQ(out->token_ids, *rebinding_ids) << where;
        // A second turn on the same engine reuses what the first left.
        auto again = engine->generate(test_requests::token_request(prompt, 40));
        ASSERT_TRUE(again) << where << ": " << again.error().to_string();
        EXPECT_EQ(again->token_ids, *rebinding_ids) << where;
      }
      EXPECT_EQ(announced, path) << where;
    }
    ::unsetenv("VANTRO_KV_MIN_BUCKET");
  }
}

TEST(EngineLoad, AGraphInputNoRoleFeedsIsRefused) {
  // Deleting the attention_mask entry from the decoder inputs leaves a graph input that no role
  // feeds, and load refuses it by naming the component and the port.
  auto engine = Engine::load(
      tiny_kv_with("unfed-input", "\"attention_mask\": \"attention_mask\",", ""), EngineConfig{});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().to_string(),
            "workflow invocation of 'decoder' is missing input port 'attention_mask'; name the graph input under "
            "model.decoder.inputs in genai_config.json");
}

TEST(EngineError, WrapsComponentErrorsWithTheirOwnTexts) {
  struct Case {
    const char* name;
    EngineError error;
    EngineError::Kind kind;
    std::string text;
  };
  // The runtime error's text is read before the error is moved into its case.
  vantro::ort::OrtError ort = vantro::ort::OrtError::invalid_argument("bad shape");
  const std::string ort_text = ort.display();
  Case cases[] = {
      {"message", EngineError::message("no tokenizer"), EngineError::Kind::Message, "no tokenizer"},
      {"out of memory", EngineError::out_of_memory(), EngineError::Kind::OutOfMemory, "out of memory"},
      {"runtime", EngineError(std::move(ort)), EngineError::Kind::Runtime, ort_text},
      {"document", EngineError(vantro::document::ReadError::plain("missing field `kind`")),
       EngineError::Kind::Document, "missing field `kind`"},
      {"decode", EngineError(decode::DecodeError{decode::DecodeError::Kind::Entropy, "from_os_rng failed: x"}),
       EngineError::Kind::Decode, "from_os_rng failed: x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.to_string(), c.text) << c.name;
    EXPECT_TRUE(c.error.context().empty()) << c.name;
    // Each added context is prefixed, so the last one added ("loading") leads the text, while the
    // kind stays the component's.
    EngineError outer = std::move(c.error).with_context("reading the sampler").with_context("loading");
    EXPECT_EQ(outer.kind(), c.kind) << c.name;
    EXPECT_EQ(outer.to_string(), "loading: reading the sampler: " + c.text) << c.name;
  }
}

namespace {

std::expected<int, decode::DecodeError> decode_step(bool ok) {
  if (!ok) return std::unexpected(decode::DecodeError{decode::DecodeError::Kind::InvalidOptions, "top_k"});
  return 3;
}

std::expected<int, EngineError> engine_step(bool ok) {
  // A decode failure returns early as an EngineError of kind Decode and keeps the DecodeError as
  // its cause, as the checks below show.
  VANTRO_TRY_ASSIGN(const int value, decode_step(ok));
  return value + 1;
}

}  // namespace

TEST(EngineError, EarlyReturnsKeepTheComponentErrorAndGuardsMapFailures) {
  EXPECT_EQ(engine_step(true), 4);
  auto failed = engine_step(false);
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(failed.error().kind(), EngineError::Kind::Decode);
  ASSERT_TRUE(failed.error().holds<decode::DecodeError>());
  EXPECT_EQ(failed.error().cause<decode::DecodeError>()->kind, decode::DecodeError::Kind::InvalidOptions);

  // `guard` turns a thrown exception into a Failure. Here bad_alloc becomes OutOfMemory, and any
  // other exception becomes an internal engine error carrying its message.
  auto to_error = [](const vantro::base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); };
  auto oom = vantro::base::guard(to_error, []() -> std::expected<int, EngineError> { throw std::bad_alloc(); });
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error().kind(), EngineError::Kind::OutOfMemory);
  auto thrown =
      vantro::base::guard(to_error, []() -> std::expected<int, EngineError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().to_string(), "internal engine error: boom");
}
