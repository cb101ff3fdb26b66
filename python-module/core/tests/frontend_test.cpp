/*
 * Covers the checks made before an engine call, the text of start-up errors, and the UTF-8 stream
 * decoder. Table-driven cases feed build_generate_call, check_model_dir and startup_error, then
 * compare the returned PyErrorValue. The decoder is compared with fixed whole-text results, then
 * with random splits of the same bytes, and finally through the streaming callback's held-back
 * bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "vantro/python/owner.hpp"
#include "vantro/python/utf8_stream.hpp"

using namespace vantro;
using namespace vantro::python;
using Kind = PyErrorValue::Kind;

// Each case breaks every check from one position onward, so only the earliest failing check may
// decide the message. The first case has an empty prompt, zero max_tokens, temperature -1 and
// top_p 2, and must report the prompt.
TEST(GenerateCall, ChecksRunInOrderAndTheFirstFailureDecides) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    GenerateArgs args;
    const char* message;  // null: accepted
  };
  auto args = [](std::string prompt, std::uint64_t max_tokens, std::optional<float> t,
                 std::optional<float> p) {
    GenerateArgs a;
    a.prompt = std::move(prompt);
    a.max_tokens = max_tokens;
    a.temperature = t;
    a.top_p = p;
    return a;
  };
  const char* prompt_msg = "prompt must not be empty; pass text containing at least one model token";
  const char* max_msg = "max_tokens must be greater than zero; choose the maximum number of new tokens";
  const char* temp_msg = "temperature must be finite and non-negative; use 0 for greedy decoding";
  const char* top_p_msg = "top_p must be finite and between 0 and 1 inclusive";
  // -0.0f compares equal to zero and is accepted. The literal 1.0000001f rounds to the float just
  // above 1 and is rejected, while 0 and 1 themselves pass as inclusive bounds.
  const Case cases[] = {
      {"all bad: prompt first", args("", 0, -1.0f, 2.0f), prompt_msg},
      {"max_tokens before temperature", args("x", 0, -1.0f, 2.0f), max_msg},
      {"temperature before top_p", args("x", 1, nan, 2.0f), temp_msg},
      {"negative temperature", args("x", 1, -0.5f, std::nullopt), temp_msg},
      {"infinite temperature", args("x", 1, inf, std::nullopt), temp_msg},
      {"negative zero passes", args("x", 1, -0.0f, std::nullopt), nullptr},
      {"top_p above one", args("x", 1, std::nullopt, 1.0000001f), top_p_msg},
      {"top_p below zero", args("x", 1, std::nullopt, -0.1f), top_p_msg},
      {"top_p NaN", args("x", 1, std::nullopt, nan), top_p_msg},
      {"top_p bounds pass", args("x", 1, std::nullopt, 0.0f), nullptr},
      {"top_p one passes", args("x", 1, std::nullopt, 1.0f), nullptr},
  };
  for (const auto& c : cases) {
    auto call = build_generate_call(c.args);
    if (c.message) {
      ASSERT_FALSE(call.has_value()) << c.name;
      EXPECT_EQ(call.error(), (PyErrorValue{Kind::ValueError, c.message})) << c.name;
    } else {
      EXPECT_TRUE(call.has_value()) << c.name;
    }
  }
}

TEST(GenerateCall, GreedyOverrideFollowsTheGivenValues) {
  struct Case {
    const char* name;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint64_t> top_k;
    std::optional<std::uint64_t> seed;
    std::optional<bool> greedy;
  };
  // The temperature decides whenever it is given, even alongside top_p and a seed. Otherwise
  // top_p, a seed or top_k 5 turn greedy off, while top_k 0 alone leaves it unset. Seed and stop
  // texts must reach the options unchanged and in order.
  const Case cases[] = {
      {"nothing given", {}, {}, {}, {}, std::nullopt},
      {"temperature zero with top_p and seed", 0.0f, 0.9f, {}, 3, true},
      {"temperature 0.7", 0.7f, {}, {}, {}, false},
      {"seed only", {}, {}, {}, 1, false},
      {"top_p only", {}, 0.5f, {}, {}, false},
      {"top_k 0 only", {}, {}, 0, {}, std::nullopt},
      {"top_k 5 only", {}, {}, 5, {}, false},
  };
  for (const auto& c : cases) {
    GenerateArgs a;
    a.prompt = "x";
    a.temperature = c.temperature;
    a.top_p = c.top_p;
    a.top_k = c.top_k;
    a.seed = c.seed;
    a.stop = {"a", "b"};
    auto call = build_generate_call(a);
    ASSERT_TRUE(call.has_value()) << c.name;
    EXPECT_EQ(call->overrides.greedy, c.greedy) << c.name;
    EXPECT_EQ(call->request.options.seed, c.seed) << c.name;
    EXPECT_EQ(call->request.options.stop, (std::vector<engine::decode::StopSequence>{
                                              engine::decode::StopSequence::text("a"),
                                              engine::decode::StopSequence::text("b")}))
        << c.name;
  }
}

TEST(ModelDir, PathChecks) {
  const auto base = std::filesystem::temp_directory_path() / "vantro-frontend-modeldir";
  // Creates a real directory and a regular file so both stat outcomes occur. remove_all at the end
  // clears them.
  std::filesystem::create_directories(base / "dir");
  std::ofstream(base / "model.onnx") << "x";
  struct Case {
    std::string path;
    std::optional<Kind> kind;
  };
  // Nothing in the NUL case's path exists past the directory name. A C-string call would see only
  // that existing directory, so the case must still fail.
  const Case cases[] = {
      {(base / "dir").string(), std::nullopt},
      {(base / "missing").string(), Kind::FileNotFoundError},
      {(base / "model.onnx").string(), Kind::ValueError},
      // A NUL cannot be inspected: it must not be cut to the existing directory before it.
      {(base / "dir").string() + std::string("\0x", 2), Kind::FileNotFoundError},
  };
  for (const auto& c : cases) {
    auto checked = check_model_dir(c.path);
    if (!c.kind) {
      EXPECT_TRUE(checked.has_value()) << c.path;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.path;
      EXPECT_EQ(checked.error().kind, *c.kind) << c.path;
    }
  }
  // The expected text shows display::quoted wrapping the path in double quotes and escaping its
  // inner quotes with backslashes.
  auto missing = check_model_dir("/no/such \"dir\"");
  EXPECT_EQ(missing.error().message,
            "genai model directory not found: \"/no/such \\\"dir\\\"\". Pass a directory containing the "
            "model ONNX graph(s), tokenizer.json, and model metadata/config.");
  std::filesystem::remove_all(base);
}

// The start-up text places the inner text unchanged, so an inner text with its own period reads
// "..".
TEST(ModelDir, StartUpErrorPlacesTheInnerTextUnchanged) {
  const std::string remedy =
      "Verify the directory contains compatible ONNX graph(s), tokenizer.json, and inference_metadata.yaml or "
      "genai_config.json.";
  const struct {
    const char* inner;
    std::string text;
  } cases[] = {
      {"no .onnx model found in /m", "failed to load genai model from \"/m\": no .onnx model found in /m. " + remedy},
      {"Fix: set VANTRO_ORT_LIB.", "failed to load genai model from \"/m\": Fix: set VANTRO_ORT_LIB.. " + remedy},
      {"", "failed to load genai model from \"/m\": . " + remedy},
  };
  for (const auto& c : cases) {
    const auto error = startup_error("/m", c.inner);
    EXPECT_EQ(error.kind, Kind::ValueError) << c.inner;
    EXPECT_EQ(error.message, c.text) << c.inner;
  }
}

TEST(Utf8Stream, WholeTextDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A truncated but valid prefix is replaced once, for example F0 9F 98. Each byte that cannot
  // continue its sequence starts a new replacement: E0 then 80 gives two.
  const Case cases[] = {
      {"abc", "abc"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},               // truncated 4-byte character: one replacement
      {"\xE0\x80", R + R},               // overlong start: each byte on its own
      {"\xED\xA0\x80", R + R + R},       // surrogate
      {"\xC0\xAF", R + R},
      {"\xF5", R},
      {"\x80x", R + "x"},
      {"\xE2\x82" "a", R + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8Stream, PiecesConcatenateToTheWholeDecodingWhereverTheBytesAreSplit) {
  // The fixed seed makes every round repeatable. The alphabet mixes complete characters, lone
  // continuation bytes, truncated prefixes and invalid leads, so splits fall inside both valid and
  // invalid sequences.
  std::mt19937 rng(12345);
  const std::string alphabet[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xF0\x9F",
                                  "\xE0\x80", "\xED\xA0\x80", "\xFF", "\xC3"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int parts = static_cast<int>(rng() % 8);
    for (int i = 0; i < parts; ++i) bytes += alphabet[rng() % std::size(alphabet)];
    Utf8StreamDecoder decoder;
    std::string streamed;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      // Piece lengths run from 0 to 3, and an empty piece must add no text.
      const std::size_t len = std::min<std::size_t>(bytes.size() - pos, rng() % 4);
      streamed += decoder.feed(std::string_view(bytes).substr(pos, len));
      pos += len;
    }
    streamed += decoder.finish();
    ASSERT_EQ(streamed, utf8_lossy(bytes)) << "round " << round;
  }
}

// Each event's text must hold only completed characters, paired with that event's token id. The
// first event therefore yields empty text.
TEST(Utf8Stream, CallbackHoldsASplitCharacterBackUntilItCompletes) {
  std::vector<std::pair<std::string, engine::TokenId>> seen;
  std::vector<std::optional<engine::FinishReason>> finishes;
  auto callback = utf8_completing_callback(
      [&](std::string_view text, engine::TokenId id, const std::optional<engine::FinishReason>& finish)
          -> std::expected<void, engine::EngineError> {
        seen.emplace_back(std::string(text), id);
        finishes.push_back(finish);
        return {};
      });
  // "é€" split as C3 | A9 E2 | 82 AC, then a dangling lead byte on the last event.
  ASSERT_TRUE(callback({"\xC3", 1, std::nullopt}).has_value());
  ASSERT_TRUE(callback({"\xA9\xE2", 2, std::nullopt}).has_value());
  ASSERT_TRUE(callback({"\x82\xAC", 3, std::nullopt}).has_value());
  ASSERT_TRUE(callback({"!\xF0", 4, engine::FinishReason{engine::FinishReason::Kind::EosToken}}).has_value());
  // The sink must be called once for every event, even when no character completes.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, engine::TokenId>{"", 1}));
  EXPECT_EQ(seen[1], (std::pair<std::string, engine::TokenId>{"\xC3\xA9", 2}));
  EXPECT_EQ(seen[2], (std::pair<std::string, engine::TokenId>{"\xE2\x82\xAC", 3}));
  EXPECT_EQ(seen[3], (std::pair<std::string, engine::TokenId>{"!\xEF\xBF\xBD", 4}));
  EXPECT_FALSE(finishes[2].has_value());
  EXPECT_EQ(finishes[3]->text(), "eos_token");
}
