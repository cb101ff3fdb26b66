/*
 * Tests for building a BridgeTokenizer from a lexmint Tokenizer and turning it into a trie
 * environment. Each test loads a JSON fixture from the source tree, patches one or more
 * substrings, and parses it into a Tokenizer. It then checks either the per-id byte strings and
 * roles the bridge derives from token names, or the errors it refuses with. Calls go
 * from_tokenizer, then optionally set_eos_token, then into_trie_env with an optional model
 * vocabulary size. Tokenizations from the environment are compared with fixed id lists or with the
 * Tokenizer's own encode.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lattix_bridge/bridge.hpp"
#include "lexmint/reader/tokenizer_file.hpp"

using namespace lattix_bridge;

namespace {

// Reads the fixture whole in binary mode so its bytes reach the parser unchanged; a file that
// cannot be opened yields an empty string, which then fails to parse.
std::string load(const char* name) {
  std::ifstream f(std::string(VANTRO_SOURCE_DIR) + "/lexmint/tests/data/reader/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces only the first occurrence. A missing pattern records a test failure naming the pattern,
// but the text is returned unchanged so the test can go on.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto i = text.find(from);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) text.replace(i, from.size(), to);
  return text;
}

// A parse failure is reported with the engine's "Tokenizer error: ..." text.
lexmint::Tokenizer tokenizer(const std::string& json) {
  auto t = lexmint::reader::read_tokenizer_json(json);
  EXPECT_TRUE(t.has_value()) << (t ? "" : lexmint::reader::tokenizer_error_text(t.error()));
  return std::move(*t);
}

// The byte-level fixture with the byte 0xC3 (written as U+00C3) and the letters a and b added, and
// its end-of-text token moved to id 21.
std::string byte_level_doc() {
  // The inner replacement extends the vocabulary with ids 18 to 20. The outer one then rewrites
  // the first `"id": 18`, the added end-of-text token's id field, to 21. Vocabulary entries are
  // written `"name": n`, so they do not match that pattern.
  return replaced(replaced(load("bpe_byte_level.json"), R"("!": 17})", R"("!": 17, "\u00c3": 18, "a": 19, "b": 20})"),
                  R"("id": 18)", R"("id": 21)");
}

TEST(Bridge, ByteLevelNamesBecomeBytes) {
  auto b = BridgeTokenizer::from_tokenizer(tokenizer(byte_level_doc()));
  ASSERT_TRUE(b) << b.error().display();
  const auto& bytes = b->token_bytes();
  // Ids 0 to 21 give 22 entries, including the gap-free range 18 to 21 added above.
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes[7], " ");
  EXPECT_EQ(bytes[16], " world");
  EXPECT_EQ(bytes[18], "\xC3");
  // An added token's bytes are its content behind a 0xFF byte, which keeps it apart from any real
  // byte sequence.
  EXPECT_EQ(bytes[21], "\xFF<|endoftext|>");
  EXPECT_EQ(b->info().eos_id, 21u);
  // Byte 10 is not printable, so it maps above 255. Byte 173 has 67 non-printable bytes below it
  // (0 to 32 and 127 to 160), so it maps to 0x100 + 67 = U+0143.
  EXPECT_EQ(byte_level_chars()[10], U'\u010A');
  EXPECT_EQ(byte_level_chars()[173], U'\u0143');
}

TEST(Bridge, TokenizesThroughTheTokenizerAndTheTrieForInvalidBytes) {
  lexmint::Tokenizer t = tokenizer(byte_level_doc());
  // Encoded before `t` is moved into the bridge, so the trie's result can be compared with the
  // tokenizer's own.
  const auto direct = t.encode("hello world", false);
  ASSERT_TRUE(direct);
  auto b = BridgeTokenizer::from_tokenizer(std::move(t));
  ASSERT_TRUE(b);
  auto env = BridgeTokenizer::into_trie_env(std::move(*b), std::nullopt);
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ((*env)->tokenize_bytes("hello world"), direct->ids());
  // The literal is split so that 'b' is not read as a third hex digit of the escape. The lone 0xC3
  // is not valid UTF-8, so the trie tokenizes it as ids 19, 18, 20.
  EXPECT_EQ((*env)->tokenize_bytes("a\xC3" "b"), (std::vector<lattix::TokenId>{19, 18, 20}));
  // "hello" is id 11; the special text maps to the end-of-text id 21.
  EXPECT_EQ((*env)->tokenize_text_special("hello<|endoftext|>"), (std::vector<lattix::TokenId>{11, 21}));
  EXPECT_EQ((*env)->eos_token(), 21u);
  EXPECT_TRUE((*env)->canonical_tokenization());
}

TEST(Bridge, ByteFallbackNamesAndRoles) {
  auto b = BridgeTokenizer::from_tokenizer(tokenizer(load("bpe_metaspace_byte_fallback.json")));
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->token_bytes()[3], "\xC3");
  EXPECT_EQ(b->token_bytes()[9], " hi");
  EXPECT_EQ(b->info().eos_id, 2u);
  EXPECT_EQ(b->info().unk_id, 0u);
  auto env = BridgeTokenizer::into_trie_env(std::move(*b), std::nullopt);
  ASSERT_TRUE(env);
  // The prepend scheme is switched off: "hi" alone is not "▁hi".
  EXPECT_EQ((*env)->tokenize_bytes("hi"), (std::vector<lattix::TokenId>{6, 7}));
  // The leading space becomes part of "▁hi" (id 9), and "</s>" is read as the special id 2.
  EXPECT_EQ((*env)->tokenize_bytes_special(" hi</s>"), (std::vector<lattix::TokenId>{9, 2}));
}

TEST(Bridge, RefusesWhatItCannotBuild) {
  const struct {
    std::string doc;
    BridgeError::Kind kind;
    const char* message;
  } cases[] = {
      {replaced(load("bpe_metaspace_byte_fallback.json"), "<0xA9>", "<0xZZ>"), BridgeError::Kind::InvalidTokenName,
       "invalid byte token name \"<0xZZ>\" (id 4): expected <0xHH>"},
      {replaced(load("bpe_metaspace_byte_fallback.json"), "<0xA9>", "<0xA9A>"), BridgeError::Kind::InvalidTokenName,
       "invalid byte token name \"<0xA9A>\" (id 4): expected <0xHH>"},
      {replaced(byte_level_doc(), R"("decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true})",
                R"("decoder": null)"),
       BridgeError::Kind::UnknownDecoder, "can't determine decoder type: None"},
      {load("wordpiece_bert.json"), BridgeError::Kind::UnknownDecoder, "can't determine decoder type: Some(WordPiece)"},
  };
  // Every case must fail in from_tokenizer with both the expected kind and the exact display text.
  for (const auto& c : cases) {
    auto b = BridgeTokenizer::from_tokenizer(tokenizer(c.doc));
    ASSERT_FALSE(b) << c.message;
    EXPECT_EQ(b.error().kind(), c.kind);
    EXPECT_EQ(b.error().display(), c.message);
  }
}

TEST(Bridge, EosAndModelVocabularySize) {
  auto b = BridgeTokenizer::from_tokenizer(tokenizer(byte_level_doc()));
  ASSERT_TRUE(b);
  // With 22 tokens, valid ids are 0 to 21, so 22 is out of range.
  EXPECT_EQ(b->set_eos_token(22).error().display(), "EOS token ID 22 is out of range (vocab_size=22)");
  ASSERT_TRUE(b->set_eos_token(17));
  // Passes `*b` by copy rather than moving it, so the same bridge is reused for the sizes 22 and
  // 25 below.
  EXPECT_EQ(BridgeTokenizer::into_trie_env(*b, 5).error().display(), "vocab size too small; 5 vs 22");
  auto same = BridgeTokenizer::into_trie_env(*b, 22);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->trie().info().vocab_size, 22u);
  // A model vocabulary of 25 fills ids 22 to 24 with special tokens named "<[id]>", whose bytes
  // follow the 0xFF rule.
  auto more = BridgeTokenizer::into_trie_env(*b, 25);
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ((*more)->trie().info().vocab_size, 25u);
  EXPECT_EQ((*more)->eos_token(), 17u);
  EXPECT_EQ((*more)->trie().special_token_id("<[24]>"), 24u);
  EXPECT_EQ((*more)->trie().token_bytes(23), "\xFF<[23]>");
}

}  // namespace

namespace {

// A tokenizer refusing a text is reported by try_tokenize_bytes; the infallible operations keep
// the text through the trie rather than dropping it.
TEST(Bridge, EncodeFailuresAreErrorValues) {
  // Renaming the "[UNK]" entry leaves no unknown token, so an unknown word makes encoding fail. A
  // ByteLevel decoder is added so that from_tokenizer accepts the file.
  const std::string doc = replaced(replaced(load("wordlevel.json"), R"("[UNK]": 0,)", R"("x": 0,)"), R"("decoder": null)",
                                   R"("decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true})");
  auto b = BridgeTokenizer::from_tokenizer(tokenizer(doc));
  ASSERT_TRUE(b) << b.error().display();
  auto env = BridgeTokenizer::into_trie_env(std::move(*b), std::nullopt);
  ASSERT_TRUE(env) << env.error().display();
  auto ok = try_tokenize_bytes(**env, "the cat");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, (std::vector<lattix::TokenId>{1, 2}));
  auto refused = try_tokenize_bytes(**env, "the dog");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BridgeError::Kind::Tokenizer);
  EXPECT_EQ(refused.error().display(), "tokenizer error: WordLevel error: Missing [UNK] token from the vocabulary");
  // "dog" is refused by the tokenizer, yet the infallible path still returns ids, starting with
  // "the" (id 1).
  const auto kept = (*env)->tokenize_bytes("the dog");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), 1u);
}

}  // namespace

namespace {

// Byte-fallback names: exactly "<0x" two hex digits ">" (a "+" may stand for the first digit) give
// one byte; any other name starting "<0x" stops the construction with an error value.
TEST(Bridge, ByteFallbackNameTable) {
  const struct {
    const char* name;
    bool builds;
    const char* bytes;
  } cases[] = {
      {"<0x0A>", true, "\n"},  {"<0xff>", true, "\xFF"}, {"<0x+A>", true, "\n"},
      {"<0x>", false, ""},     {"<0x", false, ""},       {"<0xA>", false, ""},
      {"<0x0A)", false, ""},   {"<0xG1>", false, ""},    {"<0x1G>", false, ""},
      {"<0x0A>>", false, ""},  {"<0x+>", false, ""},
  };
  for (const auto& c : cases) {
    // Each case puts its name in place of "<0xA9>" at id 4, the only byte-fallback entry changed.
    const std::string doc = replaced(load("bpe_metaspace_byte_fallback.json"), "\"<0xA9>\": 4", std::string("\"") + c.name + "\": 4");
    auto b = BridgeTokenizer::from_tokenizer(tokenizer(doc));
    ASSERT_EQ(b.has_value(), c.builds) << c.name;
    if (c.builds) {
      EXPECT_EQ(b->token_bytes()[4], c.bytes) << c.name;
    } else {
      EXPECT_EQ(b.error().kind(), BridgeError::Kind::InvalidTokenName) << c.name;
      // The error must name the offending id.
      EXPECT_NE(b.error().display().find("(id 4)"), std::string::npos) << b.error().display();
    }
  }
}

// A decoder holding both ByteLevel and ByteFallback reads names as byte-fallback; an added token
// written "<word>" counts as special even when not marked so; a Prepend normalizer is dropped.
TEST(Bridge, MixedDecoderBracketedAddedTokenAndPrepend) {
  // Adds a ByteLevel step after ByteFallback in the decoder sequence, so both traits are set.
  std::string doc = replaced(load("bpe_metaspace_byte_fallback.json"), R"({"type": "ByteFallback"},)",
                             R"({"type": "ByteFallback"}, {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},)");
  // Wraps a Prepend normalizer in a Sequence, which the bridge is expected to drop.
  doc = replaced(doc, R"("normalizer": null)", R"("normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"}]})");
  // Adds "<tool>" at id 12, deliberately not marked special.
  doc = replaced(doc, R"({"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true})",
                 R"({"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 12, "content": "<tool>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": false})");
  auto b = BridgeTokenizer::from_tokenizer(tokenizer(doc));
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->token_bytes()[3], "\xC3");
  EXPECT_EQ(b->token_bytes()[9], " hi");
  EXPECT_EQ(b->token_bytes()[12], "\xFF<tool>");
  auto env = BridgeTokenizer::into_trie_env(std::move(*b), std::nullopt);
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ((*env)->trie().special_token_id("<tool>"), 12u);
  // Without the Prepend normalizer "hi" is not read as "\u2581hi" (id 9).
  EXPECT_EQ((*env)->tokenize_bytes("hi"), (std::vector<lattix::TokenId>{6, 7}));
}

}  // namespace
