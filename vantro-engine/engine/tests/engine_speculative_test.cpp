// Speculative generation through Engine::generate on the tiny-kv decoder: with a draft model that
// agrees with it, one that disagrees at chosen positions, and prompt lookup, every request gives
// exactly the tokens of plain decoding under the same options.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/engine_state.hpp"
#include "engine/generate/pipeline_generate.hpp"
#include "test_files.hpp"
#include "vantro/document/json.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/metadata/load.hpp"

using namespace vantro::engine;

namespace {

const std::filesystem::path kFixtures(VANTRO_FIXTURES_DIR);

Engine load(std::optional<std::filesystem::path> draft) {
  EngineConfig config;
  config.draft_model_dir = std::move(draft);
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::move(*engine);
}

GenerateResult run(Engine& engine, GenerateOptions options, decode::SpeculativeSettings mode) {
  options.speculative = std::move(mode);
  auto result = engine.generate(GenerateRequest{options, PromptTokens{{3, 7, 2, 9, 3, 7}}});
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

TEST(EngineSpeculation, EveryModeGivesThePlainTokens) {
  auto plain = load(std::nullopt);
  auto agree = load(kFixtures / "speculative" / "draft-agree");
  auto disagree = load(kFixtures / "speculative" / "draft-disagree");
  std::vector<GenerateOptions> requests;
  GenerateOptions greedy;
  greedy.max_new_tokens = 24;
  requests.push_back(greedy);
  for (const std::uint64_t seed : {1u, 9u}) {
    GenerateOptions sampled = greedy;
    sampled.greedy = false;
    sampled.temperature = 1.5f;
    sampled.seed = seed;
    requests.push_back(sampled);
  }
  GenerateOptions short_budget = greedy;
  short_budget.max_new_tokens = 1;
  requests.push_back(short_budget);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto want = run(plain, requests[r], decode::SpeculativeNone{});
    ASSERT_FALSE(want.token_ids.empty());
    struct Case {
      const char* name;
      Engine* engine;
      decode::SpeculativeSettings mode;
    };
    const Case cases[] = {
        {"draft agrees", &agree, decode::SpeculativeDraftModel{}},
        {"draft disagrees", &disagree, decode::SpeculativeDraftModel{}},
        {"prompt lookup", &plain, decode::PromptLookupConfig{2, 3}},
    };
    for (const auto& c : cases) {
      auto options = requests[r];
      options.num_speculative_tokens = 3;
      const auto got = run(*c.engine, options, c.mode);
      EXPECT_EQ(got.token_ids, want.token_ids) << c.name << ", request " << r;
      EXPECT_EQ(got.text, want.text) << c.name << ", request " << r;
      EXPECT_EQ(got.finish_reason.kind, want.finish_reason.kind) << c.name << ", request " << r;
    }
  }
}

decode::Eagle3HeadConfig eagle3_head() {
  decode::Eagle3HeadConfig c;
  c.head_model = kFixtures / "heads" / "eagle3.onnx";
  c.target_hidden_outputs = {"hidden_low", "hidden_mid", "hidden_high"};
  c.embedding_weights = kFixtures / "speculative" / "head-embedding.bin";
  c.vocab_size = 16;
  c.hidden_size = 8;
  c.num_speculative_tokens = 3;
  return c;
}

// The configured EAGLE-3 head is set up at load: it loads beside a target that exposes the three
// hidden states, and is refused beside one that does not.
TEST(EngineSpeculation, ConfiguredEagle3HeadLoadsBesideATargetWithHiddenStates) {
  EngineConfig config;
  config.speculative = eagle3_head();
  auto engine = Engine::load(kFixtures / "speculative" / "target-hidden", config);
  EXPECT_TRUE(engine) << engine.error().to_string();
  config.speculative = eagle3_head();
  std::get<decode::Eagle3HeadConfig>(config.speculative).embedding_weights = kFixtures / "speculative" / "none.bin";
  engine = Engine::load(kFixtures / "speculative" / "target-hidden", config);
  EXPECT_FALSE(engine);
}

// A proposer map whose entries leave the target vocabulary loads, and refuses the requests that
// speculate with it; plain requests still decode.
TEST(EngineSpeculation, AProposerMapOutsideTheTargetVocabularyRefusesSpeculatingRequests) {
  const auto map_path = std::filesystem::temp_directory_path() / ("vantro-eagle3-map-" + std::to_string(::getpid()));
  std::string bytes(16 * 8, '\0');
  for (std::size_t i = 0; i < 16; ++i) bytes[i * 8] = static_cast<char>(i == 3 ? 16 : i);
  vantro::engine::test_files::write_file(map_path, bytes);
  EngineConfig config;
  auto head = eagle3_head();
  head.vocab_map = map_path;
  config.speculative = head;
  auto engine = Engine::load(kFixtures / "speculative" / "target-hidden", config);
  std::filesystem::remove(map_path);
  ASSERT_TRUE(engine) << engine.error().to_string();
  GenerateOptions options;
  options.max_new_tokens = 4;
  auto refused = engine->generate(GenerateRequest{options, PromptTokens{{3, 7, 2, 9}}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("proposer token map entry 3 maps to target id 16, but the "
                                             "target/embedder vocabulary has only 16 ids"),
            std::string::npos)
      << refused.error().to_string();
  options.speculative = decode::SpeculativeNone{};
  auto plain = engine->generate(GenerateRequest{options, PromptTokens{{3, 7, 2, 9}}});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->token_ids.empty());
}

Engine load_with(const std::filesystem::path& dir, decode::SpeculativeSettings speculative) {
  EngineConfig config;
  config.speculative = std::move(speculative);
  auto engine = Engine::load(dir, config);
  if (!engine) throw std::runtime_error(engine.error().to_string());
  return std::move(*engine);
}

// Greedy, sampled under several seeds, and a one-token budget.
std::vector<GenerateOptions> request_table() {
  std::vector<GenerateOptions> requests;
  GenerateOptions greedy;
  greedy.max_new_tokens = 24;
  requests.push_back(greedy);
  for (const std::uint64_t seed : {1u, 9u, 23u, 77u}) {
    GenerateOptions sampled = greedy;
    sampled.greedy = false;
    sampled.temperature = 1.5f;
    sampled.seed = seed;
    requests.push_back(sampled);
  }
  GenerateOptions short_budget = greedy;
  short_budget.max_new_tokens = 1;
  requests.push_back(short_budget);
  return requests;
}

std::expected<GenerateResult, EngineError> generate(Engine& engine, GenerateOptions options) {
  GenerateRequest request;
  request.options = std::move(options);
  request.prompt = PromptTokens{{3, 7, 2, 9, 3, 7}};
  return engine.generate(std::move(request));
}

// Targets with hidden-state outputs generate through the engine's default road, plainly and with
// the draft head the engine loaded (EAGLE-3 from the configuration, MTP from the package's canonical
// declaration with the target's own embedding and LM-head initializers): every request gives the
// tokens of the plain tiny-kv decoder, whose logits they share.
TEST(EngineSpeculation, DraftHeadsGiveThePlainTokens) {
  auto plain = load_with(kFixtures / "tiny-kv", decode::SpeculativeNone{});
  auto hidden = load_with(kFixtures / "speculative" / "target-hidden", decode::SpeculativeNone{});
  auto eagle3 = load_with(kFixtures / "speculative" / "target-hidden", eagle3_head());
  auto mtp = load_with(kFixtures / "speculative" / "mtp-package", decode::SpeculativeNone{});
  struct Case {
    const char* name;
    Engine* engine;
    std::optional<decode::SpeculativeSettings> mode;  // none: the engine's default
  };
  const Case cases[] = {
      {"hidden outputs, plain", &hidden, std::nullopt},
      {"EAGLE-3 by default", &eagle3, std::nullopt},
      {"EAGLE-3 named", &eagle3, eagle3_head()},
      {"EAGLE-3 engine, plain request", &eagle3, decode::SpeculativeNone{}},
      {"canonical MTP by default", &mtp, std::nullopt},
      {"canonical MTP engine, plain request", &mtp, decode::SpeculativeNone{}},
  };
  const auto requests = request_table();
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto want = generate(plain, requests[r]);
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_FALSE(want->token_ids.empty());
    for (const auto& c : cases) {
      auto options = requests[r];
      options.speculative = c.mode;
      const auto got = generate(*c.engine, options);
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->token_ids, want->token_ids) << c.name << ", request " << r;
      EXPECT_EQ(got->text, want->text) << c.name << ", request " << r;
      EXPECT_EQ(got->finish_reason.kind, want->finish_reason.kind) << c.name << ", request " << r;
    }
  }
  // A request naming a head the engine did not load, or settings other than the loaded head's,
  // decodes plainly.
  const auto want = generate(plain, requests[0]);
  ASSERT_TRUE(want);
  auto other = eagle3_head();
  other.num_speculative_tokens = 2;
  const std::pair<Engine*, decode::Eagle3HeadConfig> unserved[] = {{&hidden, eagle3_head()}, {&eagle3, other}};
  for (const auto& [engine, settings] : unserved) {
    auto options = requests[0];
    options.speculative = settings;
    const auto got = generate(*engine, options);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->token_ids, want->token_ids);
  }
}

// Plain greedy decoding of the tiny-kv decoder, as the fixture script computed it with ONNX
// Runtime's Python API.
struct DecoderExpected {
  std::vector<TokenId> prompt;
  std::vector<TokenId> greedy;
};

DecoderExpected decoder_expected() {
  const auto text = vantro::engine::test_files::read_file(kFixtures / "speculative" / "decoder-expected.json");
  auto parsed = vantro::document::parse_json(text);
  if (!parsed) throw std::runtime_error("decoder-expected.json does not parse");
  const auto tree = vantro::document::to_value_tree(*parsed);
  auto ids = [&](const char* key) {
    std::vector<TokenId> out;
    for (const auto& id : tree.find(key)->as_array()) out.push_back(static_cast<TokenId>(id.as_u64()));
    return out;
  };
  return DecoderExpected{ids("prompt"), ids("greedy")};
}

// One engine per way of proposing over the tiny-kv decoder: the target alone (prompt lookup), with
// a draft that disagrees, and the packages with an MTP and an EAGLE-3 head.
struct SpeculatingEngines {
  Engine lookup = load_with(kFixtures / "tiny-kv", decode::SpeculativeNone{});
  Engine draft = load(kFixtures / "speculative" / "draft-disagree");
  Engine mtp = load_with(kFixtures / "speculative" / "mtp-package", decode::SpeculativeNone{});
  Engine eagle3 = load_with(kFixtures / "speculative" / "target-hidden", eagle3_head());
};

struct SpeculativeMode {
  const char* name;
  Engine* engine;
  std::optional<decode::SpeculativeSettings> settings;  // none: the engine's default
};

// Greedy speculation in every mode the decoder turn offers, each with a proposer that is wrong at
// some positions (a draft that disagrees, prompt lookup, heads with weights of their own), gives
// exactly the ids of plain greedy decoding: with the whole budget, with budgets and end-of-sequence
// ids that end the request inside a block.
TEST(EngineSpeculation, GreedySpeculationEndsWhereThePlainDecodingEnds) {
  const auto expected = decoder_expected();
  ASSERT_GE(expected.greedy.size(), 16u);
  SpeculatingEngines engines;
  const SpeculativeMode modes[] = {
      {"prompt lookup", &engines.lookup, decode::PromptLookupConfig{2, 3}},
      {"draft model", &engines.draft, decode::SpeculativeDraftModel{}},
      {"MTP", &engines.mtp, std::nullopt},
      {"EAGLE-3", &engines.eagle3, std::nullopt},
  };
  struct Case {
    const char* name;
    std::uint64_t max_new_tokens;
    std::optional<std::size_t> eos_at;  // index into the greedy ids of a first occurrence
  };
  const Case cases[] = {
      {"whole budget", expected.greedy.size(), std::nullopt},
      {"one token", 1, std::nullopt},
      {"budget of 5", 5, std::nullopt},
      {"budget of 7", 7, std::nullopt},
      {"budget of 10", 10, std::nullopt},
      {"end of sequence at 5", expected.greedy.size(), 5},
      {"end of sequence at 7", expected.greedy.size(), 7},
      {"end of sequence at 11", expected.greedy.size(), 11},
  };
  for (const auto& m : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      GenerateOptions options;
      options.max_new_tokens = c.max_new_tokens;
      options.speculative = m.settings;
      options.num_speculative_tokens = 3;
      auto want = std::vector<TokenId>(expected.greedy.begin(),
                                       expected.greedy.begin() + static_cast<std::ptrdiff_t>(c.max_new_tokens));
      auto finish = FinishReason::Kind::MaxTokens;
      if (c.eos_at) {
        const auto eos = expected.greedy[*c.eos_at];
        ASSERT_EQ(std::ranges::count(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(*c.eos_at), eos), 0);
        options.eos_token_ids = {eos};
        want.resize(*c.eos_at + 1);
        finish = FinishReason::Kind::EosToken;
      }
      GenerateRequest request;
      request.options = options;
      request.prompt = PromptTokens{expected.prompt};
      const auto got = m.engine->generate(std::move(request));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->token_ids, want);
      EXPECT_EQ(got->finish_reason.kind, finish);
    }
  }
}

// Where the budget and the context limit meet, every road reports the plain road's finish: the
// token that fills the context ends with `length` even when it is also the budget's last.
TEST(EngineSpeculation, EveryModeFinishesAsThePlainRoad) {
  SpeculatingEngines engines;
  const SpeculativeMode modes[] = {
      {"plain", &engines.lookup, decode::SpeculativeNone{}},
      {"prompt lookup", &engines.lookup, decode::PromptLookupConfig{2, 3}},
      {"prompt lookup without a match", &engines.lookup, decode::PromptLookupConfig{5, 3}},
      {"draft model", &engines.draft, decode::SpeculativeDraftModel{}},
      {"MTP", &engines.mtp, std::nullopt},
      {"EAGLE-3", &engines.eagle3, std::nullopt},
  };
  struct Case {
    std::uint64_t max_new_tokens;
    std::uint64_t max_context;
    std::size_t tokens;
    FinishReason::Kind finish;
  };
  // The prompt (`generate`'s) has 6 tokens.
  const Case cases[] = {
      {5, 11, 5, FinishReason::Kind::Length},     // both on the fifth token
      {4, 11, 4, FinishReason::Kind::MaxTokens},  // the budget first
      {8, 9, 3, FinishReason::Kind::Length},      // the context first
  };
  const auto expected = decoder_expected();
  ASSERT_EQ(expected.prompt, (std::vector<TokenId>{3, 7, 2, 9, 3, 7}));
  for (const auto& m : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, max_new_tokens {}, max_context {}", m.name, c.max_new_tokens, c.max_context));
      GenerateOptions options;
      options.max_new_tokens = c.max_new_tokens;
      options.max_context = c.max_context;
      options.speculative = m.settings;
      options.num_speculative_tokens = 3;
      const auto got = generate(*m.engine, options);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->token_ids, std::vector<TokenId>(expected.greedy.begin(),
                                                     expected.greedy.begin() + static_cast<std::ptrdiff_t>(c.tokens)));
      EXPECT_EQ(got->finish_reason.kind, c.finish);
    }
  }
}

// Rows of NaN with one -inf, where greedy picks that do not ignore NaN alike part: speculation
// picks as the plain road does, by the decoder's arg-max (the -inf entry) when nothing needs the
// row on the host, and by the host draw (token 0, the end of sequence) when log-probabilities do.
TEST(EngineSpeculation, SpeculationPicksAsThePlainRoadOnNanRows) {
  const auto expected = decoder_expected();
  auto engine = load_with(kFixtures / "speculative" / "target-nan-rows", decode::SpeculativeNone{});
  const struct {
    const char* name;
    std::optional<std::uint64_t> logprobs;
    std::vector<TokenId> want;
  } cases[] = {
      {"greedy arg-max", std::nullopt, {expected.greedy.begin(), expected.greedy.begin() + 8}},
      {"log-probabilities", 2, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateOptions options;
    options.max_new_tokens = 8;
    options.num_speculative_tokens = 3;
    options.logprobs = c.logprobs;
    auto generate = [&](decode::SpeculativeSettings mode) {
      options.speculative = std::move(mode);
      auto result = engine.generate(GenerateRequest{options, PromptTokens{expected.prompt}});
      if (!result) throw std::runtime_error(result.error().to_string());
      return std::move(result->token_ids);
    };
    const auto plain = generate(decode::SpeculativeNone{});
    EXPECT_EQ(plain, c.want);
    EXPECT_EQ(generate(decode::PromptLookupConfig{2, 3}), plain);
  }
}

TEST(EngineSpeculation, Eagle3HeadOnATargetWithoutHiddenStatesIsRefused) {
  EngineConfig config;
  config.speculative = eagle3_head();
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().to_string(), "EAGLE-3 target model must expose hidden-state output 'hidden_low'");
}

TEST(EngineSpeculation, ADraftDirectoryWithoutAModelIsRefused) {
  EngineConfig config;
  config.draft_model_dir = kFixtures / "speculative" / "no-such-draft";
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().to_string().find("Failed to resolve draft model directory"), std::string::npos)
      << engine.error().to_string();
}

// The vocabulary of the tiny transformer's byte-level tokenizer, which its logits cover.
std::uint64_t transformer_vocabulary() {
  const auto text = vantro::engine::test_files::read_file(kFixtures / "tiny-transformer" / "genai_config.json");
  auto parsed = vantro::document::parse_json(text);
  if (!parsed) throw std::runtime_error("genai_config.json does not parse");
  return vantro::document::to_value_tree(*parsed).find("model")->find("vocab_size")->as_u64();
}

std::string vocabulary_refusal(std::uint64_t draft, std::uint64_t target) {
  return fmt::format(
      "the draft model's vocabulary has {} tokens and the target model's has {}; a draft model must share the target "
      "model's vocabulary (the same tokenizer), so speculative decoding cannot use this pair",
      draft, target);
}

// Speculation with `engine` (the target in `target` beside a draft) gives the tokens of a plain
// engine over `target`, and its plain requests decode as without the draft.
void expect_plain_tokens(Engine& engine, const std::filesystem::path& target) {
  GenerateOptions options;
  options.max_new_tokens = 12;
  options.num_speculative_tokens = 3;
  const PromptTokens prompt{{3, 7, 2, 9, 3, 7}};
  auto plain = Engine::load(target, EngineConfig{});
  ASSERT_TRUE(plain) << plain.error().to_string();
  const auto want = plain->generate(GenerateRequest{options, prompt});
  ASSERT_TRUE(want) << want.error().to_string();
  auto speculating = options;
  speculating.speculative = decode::SpeculativeDraftModel{};
  const auto got = engine.generate(GenerateRequest{speculating, prompt});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->token_ids, want->token_ids);
  auto unspeculated = options;
  unspeculated.speculative = decode::SpeculativeNone{};
  const auto again = engine.generate(GenerateRequest{unspeculated, prompt});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->token_ids, want->token_ids);
}

// A draft that cannot read every id it is fed (a smaller vocabulary than the target's) is refused
// at load with both sizes, from what its graph fixes (the embedding rows its token ids index, else
// its logits width) or, where it fixes neither, from one pass's logits; so is a larger model over
// another tokenizer. A draft whose logits are longer than the target's (padded) loads, and its
// proposals end before an id the target does not write or cannot read: speculation gives the
// plain tokens, also where the padded draft's peak lies on a padding id that the target (reading
// its ids through a Gather) would refuse, whether or not the target writes it, and plain requests
// decode as without the draft.
TEST(EngineSpeculation, ADraftOverASmallerVocabularyIsRefusedWithBothSizes) {
  const auto wide = transformer_vocabulary();
  ASSERT_GT(wide, 16u);
  const auto drafts = kFixtures / "speculative";
  struct Case {
    const char* name;
    std::filesystem::path target, draft;
    std::string load_error;  // empty: the pair loads and speculation gives the plain tokens
  };
  const Case cases[] = {
      {"smaller draft", kFixtures / "tiny-transformer", kFixtures / "tiny-nokv", vocabulary_refusal(16, wide)},
      {"smaller draft, dynamic logits width", kFixtures / "tiny-transformer", drafts / "draft-dynamic-vocab",
       vocabulary_refusal(16, wide)},
      {"smaller draft of unknown size", kFixtures / "tiny-transformer", drafts / "draft-unsized",
       vocabulary_refusal(16, wide)},
      {"larger draft over another tokenizer", kFixtures / "tiny-kv", kFixtures / "tiny-transformer",
       vocabulary_refusal(wide, 16)},
      {"padded draft", kFixtures / "tiny-kv", drafts / "draft-padded", ""},
      {"padded draft, target reading only its ids", drafts / "target-gathered-ids", drafts / "draft-padded", ""},
      {"padded draft, target writing padding ids it cannot read", drafts / "target-reads-fewer",
       drafts / "draft-padded", ""},
      {"target padded past its tokenizer", drafts / "target-padded-vocab", drafts / "draft-agree", ""},
      {"one vocabulary, of unknown size", kFixtures / "tiny-kv", drafts / "draft-unsized", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    config.draft_model_dir = c.draft;
    auto engine = Engine::load(c.target, config);
    if (!c.load_error.empty()) {
      EXPECT_EQ(engine ? std::string() : engine.error().to_string(), c.load_error);
      continue;
    }
    if (!engine) {
      ADD_FAILURE() << engine.error().to_string();
      continue;
    }
    expect_plain_tokens(*engine, c.target);
  }
}

// A draft over another tokenizer than the target's (its tokenizer.json has another number of ids)
// is refused at load with the two tokenizers' id counts, also where its rows cover every id it can
// be fed. A draft over the target's tokenizer with padded rows loads and speculation gives the
// plain tokens, whether its tokenizer.json holds the target's bytes or the same tokenizer written
// otherwise. A draft whose tokenizer.json does not read is refused with the reader's text, and a
// draft directory without tokenizer.json as any model directory is.
TEST(EngineSpeculation, ADraftOverAnotherTokenizerIsRefusedAtLoad) {
  const auto tokenizer_of = [](const char* model) {
    return vantro::engine::test_files::read_file(kFixtures / model / "tokenizer.json");
  };
  const auto tiny = tokenizer_of("tiny-kv");
  const auto transformer = tokenizer_of("tiny-transformer");
  ASSERT_EQ(tokenizer_of("speculative/draft-padded"), tiny);
  const auto wide = transformer_vocabulary();
  const auto root = std::filesystem::temp_directory_path() / ("vantro-draft-tokenizer-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    const char* target;
    const char* graph;      // the draft directory copied, model and tokenizer
    std::string tokenizer;  // the draft's tokenizer.json then; empty: none
    std::string load_error;  // empty: the pair loads and speculation gives the plain tokens
  };
  const Case cases[] = {
      {"the target's tokenizer, padded rows", "tiny-kv", "speculative/draft-padded", tiny, ""},
      {"the target's tokenizer in other bytes", "tiny-kv", "speculative/draft-padded", "\n  " + tiny + "\n", ""},
      {"more ids, rows of the target's size", "tiny-kv", "speculative/draft-agree", transformer,
       vocabulary_refusal(wide, 16)},
      {"fewer ids, rows of the target's size", "tiny-transformer", "tiny-transformer", tiny,
       vocabulary_refusal(16, wide)},
      {"a tokenizer.json that does not read", "tiny-kv", "speculative/draft-padded", "{",
       "Failed to load draft tokenizer: Tokenizer error: {dir}/tokenizer.json: EOF while parsing an object at line 1 column 1"},
      {"no tokenizer.json", "tiny-kv", "speculative/draft-padded", "",
       "Failed to resolve draft model directory: IO error: tokenizer.json not found in {dir}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.graph;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir.parent_path());
    std::filesystem::copy(kFixtures / c.graph, dir, std::filesystem::copy_options::recursive);
    if (c.tokenizer.empty()) {
      std::filesystem::remove(dir / "tokenizer.json");
    } else {
      vantro::engine::test_files::write_file(dir / "tokenizer.json", c.tokenizer);
    }
    EngineConfig config;
    config.draft_model_dir = dir;
    auto engine = Engine::load(kFixtures / c.target, config);
    if (!c.load_error.empty()) {
      auto want = c.load_error;
      if (const auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
      EXPECT_EQ(engine ? std::string() : engine.error().to_string(), want);
    } else if (!engine) {
      ADD_FAILURE() << engine.error().to_string();
    } else {
      expect_plain_tokens(*engine, kFixtures / c.target);
    }
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
}

// A draft that cannot read an id the target wrote (a padding id past the tokenizer's, which the
// draft's vocabulary does not hold) fails the speculating request with that refusal alone: the
// turn goes back to its baseline, the target's KV rebuilt from its pages and the draft's emptied.
// The engine stays usable: the same request again gets the same refusal, a request that ends
// before that id speculates, and plain requests decode.
TEST(EngineSpeculation, ADraftThatCannotReadTheTargetsIdFailsTheRequestCleanly) {
  const auto drafts = kFixtures / "speculative";
  EngineConfig config;
  config.draft_model_dir = drafts / "draft-agree";
  auto engine = Engine::load(drafts / "target-writes-padding", config);
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto plain = Engine::load(drafts / "target-writes-padding", EngineConfig{});
  ASSERT_TRUE(plain) << plain.error().to_string();
  const PromptTokens prompt{{3, 7, 2, 9, 3, 7}};
  GenerateOptions options;
  options.max_new_tokens = 12;
  options.num_speculative_tokens = 3;
  const auto want = plain->generate(GenerateRequest{options, prompt});
  ASSERT_TRUE(want) << want.error().to_string();
  ASSERT_EQ(std::count(want->token_ids.begin(), want->token_ids.end(), 17), 1);
  auto speculating = options;
  speculating.speculative = decode::SpeculativeDraftModel{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto got = engine->generate(GenerateRequest{speculating, prompt});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "token 17 is outside the draft model's vocabulary of 16 tokens");
  }
  auto before = speculating;
  before.max_new_tokens = static_cast<std::uint64_t>(
      std::find(want->token_ids.begin(), want->token_ids.end(), 17) - want->token_ids.begin() + 1);
  const auto got = engine->generate(GenerateRequest{before, prompt});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->token_ids,
            std::vector<TokenId>(want->token_ids.begin(), want->token_ids.begin() + before.max_new_tokens));
  options.speculative = decode::SpeculativeNone{};
  const auto again = engine->generate(GenerateRequest{options, prompt});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->token_ids, want->token_ids);

  // A session that outlives the failed turn is back at its baseline: its next turn, over the same
  // prompt, gives the plain tokens, and speculating up to the padding id works on it.
  EngineState state;
  ASSERT_TRUE(load_engine_state(state, drafts / "target-writes-padding", config));
  const auto session = pipeline_generation::open_persistent_decoder_session(state);
  ASSERT_TRUE(session) << session.error().to_string();
  const auto turn = [&](const GenerateOptions& turn_options) {
    return pipeline_generation::run_decoder_turn(state, *session, GenerateRequest{turn_options, prompt}, nullptr,
                                                 workflow::ToolCallPolicy::none(), nullptr, nullptr);
  };
  const auto failed = turn(speculating);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "token 17 is outside the draft model's vocabulary of 16 tokens");
  const auto replayed = turn(options);
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  EXPECT_EQ(replayed->token_ids, want->token_ids);
  ASSERT_TRUE(pipeline_generation::end_persistent_decoder_session(state, *session));
}

// A draft directory whose decoder file the runtime cannot load names the draft session.
TEST(EngineSpeculation, ADraftModelTheRuntimeRejectsIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / "vantro-engine-broken-draft";
  std::filesystem::remove_all(dir);
  std::filesystem::copy(kFixtures / "speculative" / "draft-agree", dir, std::filesystem::copy_options::recursive);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".onnx") std::ofstream(entry.path(), std::ios::trunc) << "not a model";
  }
  EngineConfig config;
  config.draft_model_dir = dir;
  auto engine = Engine::load(kFixtures / "tiny-kv", config);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().to_string().starts_with("Failed to load draft ORT session: ")) << engine.error().to_string();
  std::filesystem::remove_all(dir);
}

// A draft directory is read as a draft, not as a target: a legacy speculative sidecar beside it is
// no refusal, and a document that does not load fails with the document's own error.
TEST(EngineSpeculation, DraftDirectoriesAreReadAsDrafts) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantro-engine-draft-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {"legacy sidecar", "config.json", R"({"speculator_config": {"proposal_type": "mtp"}})", true},
      {"unreadable document", "inference_metadata.yaml", "schema_version: v9.9\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::copy(kFixtures / "speculative" / "draft-agree", dir, std::filesystem::copy_options::recursive);
    vantro::engine::test_files::write_file(dir / c.file, c.text);
    EngineConfig config;
    config.draft_model_dir = dir;
    auto engine = Engine::load(kFixtures / "tiny-kv", config);
    if (c.loads) {
      EXPECT_TRUE(engine) << engine.error().to_string();
      if (!engine) continue;
      GenerateOptions options;
      options.max_new_tokens = 6;
      const auto got = run(*engine, options, decode::SpeculativeDraftModel{});
      auto plain = load(std::nullopt);
      EXPECT_EQ(got.token_ids, run(plain, options, decode::SpeculativeNone{}).token_ids);
    } else {
      EXPECT_FALSE(engine);
      if (engine) continue;
      const auto document = vantro::metadata::load_inference_metadata_file(dir / c.file);
      ASSERT_FALSE(document);
      EXPECT_EQ(engine.error().to_string(), document.error().display());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
