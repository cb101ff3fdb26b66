/*
 * Tests the decoders through DecoderWrapper::decode_chain: a table of cases for each decoder kind,
 * the free helpers cleanup_text and replace_text, and a four-step Sequence chain. Each decoder
 * turns a token list into a new token list, and a Sequence passes the output of one step to the
 * next. The decode helper turns a failed chain into a test failure that carries the error message,
 * so the comparison after it still runs and reports both sides.
 */
#include <gtest/gtest.h>

#include "lexmint/decoders.hpp"

namespace lexmint {
namespace {

using decoders::Tokens;

// Runs the whole chain once. On error, EXPECT_TRUE records the message and an empty list is
// returned, so the caller's EXPECT_EQ still shows the expected tokens.
Tokens decode(const DecoderWrapper& d, Tokens tokens) {
  auto r = d.decode_chain(std::move(tokens));
  // error() is read only when r holds an error, because the conditional picks the empty string on
  // success.
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : Tokens{};
}

const std::string kMeta = "\xE2\x96\x81";  // U+2581

// Each Case holds its decoder by value in a DecoderWrapper, so one configured decoder such as ctc
// below can be copied into several cases.
TEST(Decoders, Table) {
  struct Case {
    std::string name;
    DecoderWrapper decoder;
    Tokens input, expected;
  };
  // Shared CTC decoder. The "ctc" case shows that repeats collapse unless a "<pad>" separates them
  // ("l","l","<pad>","l" gives two "l"), that pads vanish, and that with the third field true "|"
  // becomes a space. "ctc pad between" keeps "|" when that field is false.
  const decoders::CTC ctc{"<pad>", "|", true};
  const std::vector<Case> cases = {
      {"bpe", decoders::BPEDecoder{"</w>"}, {"hel", "lo</w>", "world</w>"}, {"hel", "lo ", "world"}},
      {"bpe single", decoders::BPEDecoder{"</w>"}, {"a</w>"}, {"a"}},
      {"bpe middle", decoders::BPEDecoder{"</w>"}, {"a</w>b</w>", "c"}, {"a b ", "c"}},
      {"bpe empty", decoders::BPEDecoder{"</w>"}, {}, {}},
      {"wordpiece", decoders::WordPiece{"##", true}, {"hello", "##ing", ",", "world", "."},
       {"hello", "ing", ",", " world", "."}},
      {"wordpiece first", decoders::WordPiece{"##", false}, {"##ing", "##s", "x"}, {"##ing", "s", " x"}},
      {"wordpiece empty prefix", decoders::WordPiece{"", false}, {"a", "b"}, {"a", "b"}},
      {"ctc", ctc, {"h", "h", "<pad>", "e", "l", "l", "<pad>", "l", "o", "|", "w"}, {"h", "e", "l", "l", "o", " ", "w"}},
      {"ctc pad between", decoders::CTC{"<pad>", "|", false}, {"a", "<pad>", "a", "a", "|"}, {"a", "a", "|"}},
      {"metaspace always", Metaspace(U'\u2581', PrependScheme::Always, true), {kMeta + "Hey", kMeta + "friend"},
       {"Hey", " friend"}},
      {"metaspace never", Metaspace(U'\u2581', PrependScheme::Never, true), {kMeta + "Hey", kMeta + "friend"},
       {" Hey", " friend"}},
      {"metaspace inner", Metaspace(U'\u2581', PrependScheme::Always, true), {kMeta + "a" + kMeta + "b"}, {"ab"}},
      {"strip", decoders::Strip{U' ', 1, 0}, {" hello", "  hi"}, {"hello", " hi"}},
      {"strip both", decoders::Strip{U'x', 1, 1}, {"xxx", "xax", ""}, {"x", "a", ""}},
      {"strip more than length", decoders::Strip{U'x', 0, 5}, {"abxx"}, {"ab"}},
      // Tokens made only of the content whose cuts cross, or shorter than stop: nothing remains.
      {"strip crossing", decoders::Strip{U' ', 2, 2}, {"   ", " ", "a"}, {"", "", "a"}},
      {"strip only content", decoders::Strip{U'x', 1, 4}, {"xx"}, {""}},
      {"byte fallback", decoders::ByteFallback{}, {"<0x61>", "<0x62>", "c"}, {"ab", "c"}},
      {"byte fallback utf8", decoders::ByteFallback{}, {"<0xE4>", "<0xBD>", "<0xA0>"}, {"\xE4\xBD\xA0"}},
      {"byte fallback invalid", decoders::ByteFallback{}, {"<0xE4>", "<0xBD>", "x"},
       {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "x"}},
      {"byte fallback plain", decoders::ByteFallback{}, {"<0xZZ>", "<0X41>", "<0x4>", "<0x+A>"},
       {"<0xZZ>", "<0X41>", "<0x4>", "\n"}},
      {"fuse", decoders::Fuse{}, {"a", "b", "c"}, {"abc"}},
      {"fuse empty", decoders::Fuse{}, {}, {""}},
      {"byte level", ByteLevel{}, {"\xC4\xA0Hello", "\xC4\xA0world"}, {" Hello world"}},
      {"sequence", decoders::Sequence{{decoders::ByteFallback{}, decoders::Fuse{}}}, {"<0x61>", "b"}, {"ab"}},
      {"empty sequence", decoders::Sequence{}, {"a", "b"}, {"a", "b"}},
      {"replace", *Replace::create(ReplacePattern::string(kMeta), " "), {kMeta + "Hello"}, {" Hello"}},
  };
  // All cases share one EXPECT_EQ, so SCOPED_TRACE adds the case name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.decoder, c.input), c.expected);
  }
}

TEST(Decoders, CleanupText) {
  // cleanup_text removes the space before contractions and punctuation and joins " do not" into a
  // contraction.
  EXPECT_EQ(decoders::cleanup_text(" do not"), " don't");
  EXPECT_EQ(decoders::cleanup_text("I do n't"), "I don't");
  EXPECT_EQ(decoders::cleanup_text("a ' b"), "a'b");
  EXPECT_EQ(decoders::cleanup_text("x , y . z !"), "x, y. z!");
  // An empty pattern matches at every position, both ends included: "ab" gives "-a-b-". A
  // non-empty pattern matches left to right without overlap: "aaa" with "aa" gives "ba".
  EXPECT_EQ(decoders::replace_text("ab", "", "-"), "-a-b-");
  EXPECT_EQ(decoders::replace_text("aaa", "aa", "b"), "ba");
}

TEST(Decoders, ChainForSpaceMarkedByteFallbackPieces) {
  // Replace U+2581 by a space, byte fallback, fuse, then strip one leading space.
  DecoderWrapper chain(decoders::Sequence{{*Replace::create(ReplacePattern::string(kMeta), " "),
                                           decoders::ByteFallback{}, decoders::Fuse{},
                                           decoders::Strip{U' ', 1, 0}}});
  // Trace: Replace turns each leading mark into a space (" Hello", " w"). ByteFallback joins the
  // two byte tokens, which form a valid sequence, into their raw bytes, and turns the lone invalid
  // byte into the same bytes as "byte fallback invalid". Fuse concatenates everything, and Strip
  // drops the single leading space.
  EXPECT_EQ(decode(chain, {kMeta + "Hello", kMeta + "w", "<0xC3>", "<0xA9>", "rld", "<0xFF>"}),
            (Tokens{"Hello w\xC3\xA9rld\xEF\xBF\xBD"}));
  // Empty input still yields one empty token, because Fuse always emits exactly one string (see
  // "fuse empty").
  EXPECT_EQ(decode(chain, {}), (Tokens{""}));
}

}  // namespace
}  // namespace lexmint
