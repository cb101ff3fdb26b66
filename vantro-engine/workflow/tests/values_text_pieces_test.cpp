// The pieces a stream delivers: the text each token adds to the decoded text, joining to the whole
// decode, with characters split over tokens held back until complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"
#include "pipeline/values/text_pieces.hpp"
#include "vantro/base/utf8.hpp"

namespace vantro::engine::core {
namespace {

lexmint::Tokenizer read_json(const std::string& text) {
  auto tokenizer = lexmint::reader::read_tokenizer_json(text);
  if (!tokenizer) throw std::runtime_error(tokenizer.error().reader_text());
  return std::move(*tokenizer);
}

lexmint::Tokenizer read_path(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return read_json(text.str());
}

lexmint::Tokenizer read_file(const char* name) {
  return read_path(std::string(VANTRO_SOURCE_DIR) + "/lexmint/tests/data/reader/" + name);
}

// Byte-level BPE over the 256 byte tokens alone (ids in the usual byte-level order), then
// <|endoftext|> (256).
lexmint::Tokenizer byte_vocabulary() { return read_path(std::string(VANTRO_FIXTURES_DIR) + "/tiny-bytes/tokenizer.json"); }

// Byte-level BPE whose two byte tokens are the halves of "é" (C3 A9).
const char* const kByteLevel = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 5, "content": "<|endoftext|>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": null,
  "decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
            "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false, "ignore_merges": false,
            "vocab": {"h": 0, "\u00c3": 1, "\u00a9": 2, "\u0120": 3, "\u0120h": 4},
            "merges": [["\u0120", "h"]]}
})";

std::string ok_piece(std::expected<std::string, EngineError> piece) {
  if (!piece) throw std::runtime_error(piece.error().to_string());
  return std::move(*piece);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

std::vector<std::string> ok_pieces(std::expected<std::vector<std::string>, EngineError> pieces) {
  if (!pieces) throw std::runtime_error(pieces.error().to_string());
  return std::move(*pieces);
}

TEST(TextPieces, EachPieceIsWhatItsTokenAddsToTheDecodedText) {
  const auto metaspace = read_file("bpe_metaspace_byte_fallback.json");
  const auto byte_level = read_json(kByteLevel);
  const std::string e_acute = "\xC3\xA9", bad = "\xEF\xBF\xBD";
  std::vector<TokenId> long_invalid_run{9};
  for (int i = 0; i < 32; ++i) long_invalid_run.insert(long_invalid_run.end(), {3, 4});
  long_invalid_run.insert(long_invalid_run.end(), {4, 6});
  struct Case {
    const char* what;
    const lexmint::Tokenizer& tokenizer;
    std::vector<TokenId> ids;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      // ▁hi ▁ <0xC3> <0xA9> ▁t h </s>: alone, each piece would lose its leading blank.
      // Byte tokens wait for the end of their run.
      {"metaspace, é split over byte tokens", metaspace, {9, 5, 3, 4, 11, 6, 2},
       {"hi", " ", "", "", e_acute + " t", "h", ""}},
      {"metaspace, words", metaspace, {9, 11, 9}, {"hi", " t", " hi"}},
      {"metaspace, ends inside a character", metaspace, {9, 5, 3}, {"hi", " ", bad}},
      {"metaspace, a byte run held until it ends", metaspace, std::vector<TokenId>(10, 3),
       {"", "", "", "", "", "", "", "", "", bad + bad + bad + bad + bad + bad + bad + bad + bad + bad}},
      // é, then a byte that makes the whole run invalid: every byte of it decodes to U+FFFD.
      {"metaspace, a run that turns invalid late", metaspace, {9, 3, 4, 4, 6}, {"hi", "", "", "", bad + bad + bad + "h"}},
      // é 32 times, then a stray continuation byte: the whole run decodes to U+FFFD, one per byte.
      {"metaspace, a long run that turns invalid late", metaspace, long_invalid_run,
       [&] {
         std::vector<std::string> p(long_invalid_run.size(), "");
         p.front() = "hi";
         std::string run;
         for (std::size_t i = 0; i < 65; ++i) run += bad;
         p.back() = run + "h";
         return p;
       }()},
      // </s> is special: decoding skips it, and the run goes on through it.
      {"metaspace, a special token inside a byte run", metaspace, {9, 3, 4, 3, 2, 4, 6},
       {"hi", "", "", "", "", "", e_acute + e_acute + "h"}},
      // h Ġ Ã © Ġh <|endoftext|>
      {"byte-level, é split over byte tokens", byte_level, {0, 3, 1, 2, 4, 5}, {"h", " ", "", e_acute, " h", ""}},
      {"byte-level, the split character first", byte_level, {1, 2, 0}, {"", e_acute, "h"}},
  };
  for (const auto& c : cases) {
    const values::TokenizerTextDecoder decoder(c.tokenizer);
    auto pieces = values::text_pieces(decoder, c.ids);
    ASSERT_TRUE(pieces) << c.what << ": " << pieces.error().to_string();
    EXPECT_EQ(*pieces, c.pieces) << c.what;
    auto whole = decoder.decode_token_ids(c.ids);
    ASSERT_TRUE(whole) << c.what;
    EXPECT_EQ(joined(*pieces), *whole) << c.what;
  }
}

// A stream whose end is not known in advance: what is held back comes out on flush.
// ▁hi ▁ <0xC3>, then <0xA9> completing é, then <0xC3> leaving the run invalid.
TEST(TextPieces, FlushReleasesWhatIsHeldBack) {
  const auto metaspace = read_file("bpe_metaspace_byte_fallback.json");
  const values::TokenizerTextDecoder decoder(metaspace);
  values::TextPieces pieces;
  std::string all;
  for (TokenId id : {9, 5, 3}) {
    auto piece = pieces.push(decoder, id, false);
    ASSERT_TRUE(piece);
    all += *piece;
  }
  EXPECT_EQ(all, "hi ");
  // What is held back reads as the whole decode shows it, and stays held.
  for (int i = 0; i < 2; ++i) {
    auto shown = pieces.held(decoder);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "\xEF\xBF\xBD");
  }
  auto completed = pieces.push(decoder, 4, false);
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, "");
  auto shown = pieces.held(decoder);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "\xC3\xA9");
  auto invalid = pieces.push(decoder, 3, false);
  ASSERT_TRUE(invalid);
  auto held = pieces.flush(decoder);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  auto again = pieces.flush(decoder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

// What a stream of `ids` delivers, on the two ways a stream ends: its last token known as such,
// or held-back text flushed after it.
struct Streamed {
  std::vector<std::string> with_last;
  std::vector<std::string> with_flush;
};

Streamed stream_both_ways(const values::TokenTextDecoder& decoder, const std::vector<TokenId>& ids) {
  Streamed out;
  auto pieces = values::text_pieces(decoder, ids);
  if (!pieces) throw std::runtime_error(pieces.error().to_string());
  out.with_last = std::move(*pieces);
  values::TextPieces stream;
  for (const auto id : ids) {
    auto piece = stream.push(decoder, id, false);
    if (!piece) throw std::runtime_error(piece.error().to_string());
    out.with_flush.push_back(std::move(*piece));
  }
  auto held = stream.flush(decoder);
  if (!held) throw std::runtime_error(held.error().to_string());
  out.with_flush.push_back(std::move(*held));
  return out;
}

// Every piece is whole characters, and the pieces join to the decode of all the ids.
void expect_pieces_join_to_the_decode(const values::TokenTextDecoder& decoder, const std::vector<TokenId>& ids,
                                      const std::string& what) {
  const auto whole = decoder.decode_token_ids(ids);
  ASSERT_TRUE(whole) << what;
  const auto streamed = stream_both_ways(decoder, ids);
  for (const auto* pieces : {&streamed.with_last, &streamed.with_flush}) {
    const char* how = pieces == &streamed.with_last ? "last token marked" : "flushed";
    EXPECT_EQ(joined(*pieces), *whole) << what << ", " << how;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      EXPECT_TRUE(utf8::is_valid((*pieces)[i])) << what << ", " << how << ": piece " << i << " is not UTF-8";
    }
  }
}

// Byte tokens of a byte-level vocabulary: a character whose bytes come in several tokens comes
// whole with the token that completes it, also after bytes that form no character.
TEST(TextPieces, CharactersSplitOverByteTokensComeWhole) {
  const auto bytes = byte_vocabulary();
  const values::TokenizerTextDecoder decoder(bytes);
  // Ids of the bytes: 0xE4 160, 0xBD 121, 0xA0 254 (E4 BD A0 is "你"), "x" 87, 0x80 222,
  // 0xF0 172, 0x9F 253, 0x98 246 (F0 9F 98 80 is U+1F600); 256 is the special <|endoftext|>.
  const std::string bad = "\xEF\xBF\xBD", ni = "你", grin = "\U0001F600";
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto ids = [](std::initializer_list<std::vector<TokenId>> parts) {
    std::vector<TokenId> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<TokenId> ids;
    std::string whole;
    std::vector<std::string> pieces;  // empty: only the join is checked
  };
  const Case cases[] = {
      {"eight lead bytes, the last one completed", ids({std::vector<TokenId>(8, 160), {121, 254, 87}}),
       repeat(bad, 7) + ni + "x", {"", bad, bad, bad, bad, bad, bad, bad, "", ni, "x"}},
      {"seven stray continuation bytes, then a character", ids({std::vector<TokenId>(7, 222), {160, 121, 254, 87}}),
       repeat(bad, 7) + ni + "x", {"", bad, bad, bad, bad, bad, bad, bad, "", ni, "x"}},
      {"an emoji in four byte tokens", {87, 172, 253, 246, 222, 87}, "x" + grin + "x", {"x", "", "", "", grin, "x"}},
      {"a special token inside a character", {160, 256, 121, 254}, ni, {"", "", "", ni}},
      {"ends inside a character", {87, 172, 253, 246}, "x" + bad, {"x", "", "", bad}},
      {"many lead bytes", std::vector<TokenId>(40, 160), repeat(bad, 40), {}},
      {"many lead bytes, the last one completed", ids({std::vector<TokenId>(40, 160), {121, 254, 87}}),
       repeat(bad, 39) + ni + "x", {}},
  };
  for (const auto& c : cases) {
    auto whole = decoder.decode_token_ids(c.ids);
    ASSERT_TRUE(whole) << c.what;
    EXPECT_EQ(*whole, c.whole) << c.what;
    if (!c.pieces.empty()) EXPECT_EQ(ok_pieces(values::text_pieces(decoder, c.ids)), c.pieces) << c.what;
    expect_pieces_join_to_the_decode(decoder, c.ids, c.what);
  }
}

// Seeded random sequences of characters whose bytes are cut short, stray bytes and special tokens;
// then of byte-fallback runs.
TEST(TextPieces, RandomByteSequencesJoinToTheirDecode) {
  const auto bytes = byte_vocabulary();
  const values::TokenizerTextDecoder decoder(bytes);
  std::vector<std::vector<TokenId>> chars;
  for (const char* text : {"x", " ", "é", "€", "你", "\U0001F600", "\U0001D11E", "\xED\x9F\xBF", "\xEF\xBF\xBD"}) {
    auto encoded = lexmint::encode_text(bytes, text, false);
    ASSERT_TRUE(encoded) << text;
    chars.push_back(std::move(*encoded));
  }
  std::mt19937 rng(20261215);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<TokenId> ids;
    const std::size_t n = 1 + below(16);
    for (std::size_t k = 0; k < n; ++k) {
      const auto roll = below(20);
      if (roll == 0) {
        ids.push_back(256);
      } else if (roll < 4) {
        ids.push_back(static_cast<TokenId>(below(256)));
      } else {
        const auto& c = chars[below(chars.size())];
        // A character cut short, or whole.
        const std::size_t take = roll < 10 ? 1 + below(c.size()) : c.size();
        ids.insert(ids.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(take));
      }
    }
    expect_pieces_join_to_the_decode(decoder, ids, fmt::format("trial {}", trial));
    if (HasFailure()) break;
  }
  // Byte-fallback runs (<0xC3> 3, <0xA9> 4) among words and the special </s> (2).
  const auto metaspace = read_file("bpe_metaspace_byte_fallback.json");
  const values::TokenizerTextDecoder runs(metaspace);
  for (int trial = 0; trial < 1000 && !HasFailure(); ++trial) {
    std::vector<TokenId> ids(1 + below(24));
    for (auto& id : ids) id = static_cast<TokenId>(below(3) == 0 ? 5 + below(7) : 2 + below(3));
    expect_pieces_join_to_the_decode(runs, ids, fmt::format("byte-fallback trial {}", trial));
  }
}

// A decoder that records the longest id list it was asked to decode.
class WindowProbe final : public values::TokenTextDecoder {
 public:
  explicit WindowProbe(const values::TokenTextDecoder& inner) : inner_(inner) {}
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    longest = std::max(longest, ids.size());
    return inner_.decode_token_ids(ids);
  }
  std::optional<unsigned char> byte_value(TokenId id) const override { return inner_.byte_value(id); }
  mutable std::size_t longest = 0;

 private:
  const values::TokenTextDecoder& inner_;
};

// Bytes that keep the text ending inside a character do not make every token decode the whole
// stream again: the window is cut where no character spans the cut.
TEST(TextPieces, TextEndingInsideACharacterKeepsTheWindowShort) {
  const auto bytes = byte_vocabulary();
  const values::TokenizerTextDecoder decoder(bytes);
  const WindowProbe probe(decoder);
  // 0xE4 forms no character with a following 0xE4, nor 0xF0 0x9F with a following 0xE4, nor 0xE4
  // with a following 0xF0.
  for (const auto& run : {std::vector<TokenId>{160}, std::vector<TokenId>{172, 253, 160}}) {
    values::TextPieces stream;
    std::string all;
    std::vector<TokenId> ids;
    for (int i = 0; i < 500; ++i) {
      for (const auto id : run) {
        ids.push_back(id);
        auto piece = stream.push(probe, id, false);
        ASSERT_TRUE(piece);
        all += *piece;
      }
    }
    all += *stream.flush(probe);
    EXPECT_EQ(all, *decoder.decode_token_ids(ids));
    EXPECT_LE(probe.longest, 4 * values::TextPieces::kMaxHeld) << run.size();
    probe.longest = 0;
  }
}

// A byte-fallback vocabulary (tests/fixtures/tiny_models.py, tiny-byte-fallback): </s> 2 (special),
// <0x00>..<0xFF> 3..258, then "\u2581" 259, "a" 260, "b" 261; the decoder turns "\u2581" into a
// blank and strips one leading blank.
lexmint::Tokenizer fallback_vocabulary() {
  return read_path(std::string(VANTRO_FIXTURES_DIR) + "/tiny-byte-fallback/tokenizer.json");
}

std::vector<TokenId> fallback_bytes(std::string_view text) {
  std::vector<TokenId> out;
  for (const char c : text) out.push_back(3 + static_cast<unsigned char>(c));
  return out;
}

// What is held back reads, after any token, as the rest of the decode of the tokens so far past
// what was released: seeded random sequences of characters in byte tokens (whole, cut short, and
// among them U+FFFD itself, overlong, surrogate and stray bytes), words and special tokens, asked
// after every token and after every third.
TEST(TextPieces, HeldTextIsTheRestOfTheDecodeSoFar) {
  const auto vocabulary = fallback_vocabulary();
  const values::TokenizerTextDecoder decoder(vocabulary);
  std::vector<std::vector<TokenId>> pieces_of;
  for (const char* text : {" ", "x", "\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xC0\xAF",
                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF"}) {
    pieces_of.push_back(fallback_bytes(text));
  }
  for (const TokenId word : {2, 259, 260, 261}) pieces_of.push_back({word});
  std::mt19937 rng(20270311);
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int trial = 0; trial < 2000 && !HasFailure(); ++trial) {
    std::vector<TokenId> ids;
    const std::size_t n = 1 + below(12);
    for (std::size_t k = 0; k < n; ++k) {
      const auto& p = pieces_of[below(pieces_of.size())];
      const std::size_t take = below(4) == 0 ? 1 + below(p.size()) : p.size();
      ids.insert(ids.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
    }
    const std::size_t every = trial % 2 == 0 ? 1 : 3;
    values::TextPieces stream;
    std::string released;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      released += ok_piece(stream.push(decoder, ids[i], false));
      if ((i + 1) % every != 0) continue;
      const auto whole = decoder.decode_token_ids(std::span<const TokenId>(ids).first(i + 1));
      ASSERT_TRUE(whole);
      ASSERT_TRUE(whole->starts_with(released)) << "trial " << trial << ", token " << i;
      EXPECT_EQ(ok_piece(stream.held(decoder)), whole->substr(released.size())) << "trial " << trial << ", token " << i << " ids " << fmt::format("{}", fmt::join(ids, ",")) << " released [" << released << "]";
    }
  }
}

// Asked after every token, the held text of a long byte run decodes a few tokens each time, not
// the run: a run of characters and blanks (which the decoder strips from the front of a text),
// and one broken by a stray byte at its start.
TEST(TextPieces, HeldTextOfALongByteRunDecodesFewTokens) {
  const auto vocabulary = fallback_vocabulary();
  const values::TokenizerTextDecoder decoder(vocabulary);
  const WindowProbe probe(decoder);
  std::string chars;
  for (int i = 0; i < 300; ++i) chars += i % 2 ? "\xF0\x9F\x98\x80  " : "x\xE4\xBD\xA0 ";
  for (const auto& run : {fallback_bytes(chars), fallback_bytes("\xFF" + chars)}) {
    values::TextPieces stream;
    std::vector<TokenId> ids{260};
    ok_piece(stream.push(probe, 260, false));
    std::string last;
    for (const auto id : run) {
      ids.push_back(id);
      ok_piece(stream.push(probe, id, false));
      probe.longest = 0;
      last = ok_piece(stream.held(probe));
      EXPECT_LE(probe.longest, 8u);
      if (HasFailure()) break;
    }
    EXPECT_EQ("a" + last, *decoder.decode_token_ids(ids));
  }
}

}  // namespace
}  // namespace vantro::engine::core
