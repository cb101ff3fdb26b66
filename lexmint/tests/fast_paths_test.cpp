// The fast paths (the word scanner and the raw-byte BPE route) against the general stages: the
// same results with the fast paths on and off, over a text set and random strings.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/byte_level.hpp"
#include "lexmint/byte_level_route.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/regex.hpp"
#include "lexmint/tokenizer.hpp"
#include "lexmint/unicode.hpp"
#include "lexmint/word_scanner.hpp"

namespace lexmint {
namespace {

// Fixed inputs: the empty string, runs of assorted whitespace, contraction-like apostrophes,
// digits of several scripts, CJK, combining marks, emoji sequences, source code, long runs, and
// the strings "<|sp|>" and "[x]" that the second test registers as added tokens.
std::vector<std::string> text_set() {
  return {
      "",
      "Hello world",
      "I'm sure they're here, we've seen 'em. It's 'S'",
      "'s't're've'm'll'd 'x ''s",
      "  leading and trailing  ",
      "tabs\t\tand\nnew\r\nlines\n\n  \n",
      "numbers 12345 and 3.14, \u0663\u0664 \u216B \u00BD",
      "\u4F60\u597D\uFF0C\u4E16\u754C\u3002\u3053\u3093\u306B\u3061\u306F \uC548\uB155",
      "caf\u00E9 na\u00EFve e\u0301te\u0301 \u00FCber Stra\u00DFe",
      "emoji \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD \u2764\uFE0F!",
      "nbsp\u00A0here\u2003em\u3000ideo\u2028line\u0085nel",
      "def f(x):\n    return x ** 2  # comment\n",
      std::string(300, 'a') + " " + std::string(70, 'z') + "!!!" + std::string(90, ' ') + "end",
      "<|sp|>start mid<|sp|>word <|sp|>",
      "strip  [x]  around [x]and[x]",
  };
}

// Random strings from pieces that stress the pattern's branches and the merges.
std::string random_text(std::mt19937& rng) {
  // Static, so the table is built once. Pieces are joined with no separator, so the boundaries
  // between pieces fall anywhere in the pattern, for example an apostrophe before a letter or a
  // mark after a space.
  static const std::vector<std::string> parts = {
      " ", "  ", "\t", "\n", "\r\n", "\u00A0", "\u3000", "\u0085", "'", "'s", "'ll", "'re", "a", "b", "e", "th",
      "the", "ing", "A", "Z", "0", "42", "\u0663", "\u00BD", "!", ".", ",", "(", "\u00E9", "e\u0301", "\u00DF",
      "\u4F60", "\u597D", "\u3002", "\U0001F600", "\u200D", "\uFE0F", "\u0301", "\x01", "\x7F", "<|sp|>", " [x] "};
  std::string out;
  // Zero to 39 pieces, so the empty string also occurs.
  const std::size_t n = rng() % 40;
  for (std::size_t i = 0; i < n; ++i) out += parts[rng() % parts.size()];
  return out;
}

// Random code points of every plane, for the character classes.
std::string random_code_points(std::mt19937& rng) {
  std::string out;
  for (int i = 0; i < 24; ++i) {
    char32_t c = 0;
    do {
      const auto r = rng() % 4;
      // The bound is drawn first, so one-byte and two-byte code points are as likely as four-byte
      // ones. A single draw over the whole range would almost always give a supplementary-plane
      // code point.
      c = r == 0 ? rng() % 0x80 : r == 1 ? rng() % 0x800 : r == 2 ? rng() % 0x10000 : rng() % 0x110000;
    } while (c >= 0xD800 && c <= 0xDFFF);
    unicode::append_utf8(out, c);
  }
  return out;
}

std::vector<Offsets> scanned(std::string_view text) {
  std::vector<Offsets> out;
  // Collects the scanner's byte ranges in callback order, in the same shape find_all returns.
  scan_byte_level_words(text, [&](std::size_t s, std::size_t e) { out.emplace_back(s, e); });
  return out;
}

// The engine's answer is taken with fast paths off. With them on, both the scanner alone and
// find_all must give that same list of matches.
TEST(FastPaths, ScannerGivesThePatternsMatches) {
  auto re = SysRegex::create(byte_level_word_pattern());
  ASSERT_TRUE(re);
  // A fixed seed makes any failing random input reproducible.
  std::mt19937 rng(5);
  std::vector<std::string> texts = text_set();
  for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
  for (int i = 0; i < 3000; ++i) texts.push_back(random_code_points(rng));
  // Long runs of one class.
  texts.push_back(std::string(200000, ' ') + "x" + std::string(200000, '\n'));
  texts.push_back(std::string(200000, 'q') + " " + std::string(100000, '7') + std::string(100000, '!'));
  for (const auto& text : texts) {
    set_fast_paths_enabled(false);
    const auto engine = re->find_all(text);
    set_fast_paths_enabled(true);
    ASSERT_EQ(scanned(text), engine) << text;
    ASSERT_EQ(re->find_all(text), engine) << text;
  }
}

// Byte-level BPE with merges learned greedily from `sample`.
Tokenizer byte_level_bpe(const std::string& sample, bool ignore_merges) {
  Vocab vocab;
  TokenId next = 0;
  // Ids 0..255 go to the 256 byte symbols from byte_to_char, so every input byte has a token and
  // no unknown token is needed.
  for (int b = 0; b < 256; ++b) vocab.emplace(unicode::to_utf8(byte_to_char()[b]), next++);
  std::map<std::vector<std::string>, std::size_t> words;
  scan_byte_level_words(sample, [&](std::size_t s, std::size_t e) {
    std::vector<std::string> w;
    // Each word becomes a list of byte symbols. The cast to unsigned char keeps bytes above 0x7F
    // from indexing negatively.
    for (std::size_t i = s; i < e; ++i) w.push_back(unicode::to_utf8(byte_to_char()[static_cast<unsigned char>(sample[i])]));
    ++words[w];
  });
  models::Merges merges;
  // At most 150 merges. Each round counts adjacent pairs weighted by word frequency and takes the
  // most frequent pair. std::max_element keeps the first maximum, and std::map orders the pairs,
  // so ties always go to the smallest pair and the merge list is the same on every run.
  for (int m = 0; m < 150; ++m) {
    std::map<std::pair<std::string, std::string>, std::size_t> pairs;
    for (const auto& [w, c] : words) {
      for (std::size_t i = 0; i + 1 < w.size(); ++i) pairs[{w[i], w[i + 1]}] += c;
    }
    // Stops early once no word has two symbols left.
    if (pairs.empty()) break;
    auto best = std::max_element(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.second < b.second; });
    auto [a, b] = best->first;
    merges.push_back({a, b});
    vocab.emplace(a + b, next++);
    std::map<std::vector<std::string>, std::size_t> merged;
    for (const auto& [w, c] : words) {
      std::vector<std::string> nw;
      // Replaces left to right without overlap: ++i skips the second symbol. With a = b = "x", the
      // word x x x becomes xx x.
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && w[i] == a && w[i + 1] == b) {
          nw.push_back(a + b);
          ++i;
        } else {
          nw.push_back(w[i]);
        }
      }
      // += in case two words end up as the same symbol list.
      merged[nw] += c;
    }
    words = std::move(merged);
  }
  auto bpe = models::BPE::builder().vocab_and_merges(std::move(vocab), std::move(merges)).ignore_merges(ignore_merges).build();
  return Tokenizer(ModelWrapper(std::move(*bpe)));
}

// Compares whole encodings, not only ids, between the general stages and the fast paths for four
// pipelines, each with and without warm word caches.
TEST(FastPaths, EncodingsAreTheSameWithFastPathsOnAndOff) {
  std::string sample;
  for (const auto& t : text_set()) sample += t + " ";
  sample += "the theme of the thing is that they think the other thing";
  auto split = pre_tokenizers::Split::create(SplitPattern::regex(std::string(byte_level_word_pattern())),
                                             SplitDelimiterBehavior::Isolated, false);
  ASSERT_TRUE(split);
  struct Setup {
    std::string name;
    bool ignore_merges;
    PreTokenizerWrapper pre_tokenizer;
    std::optional<NormalizerWrapper> normalizer;
  };
  // Each setup changes the pre-tokenizer, the ignore_merges flag of the model, or adds a
  // normalizer chain in front.
  const std::vector<Setup> setups = {
      {"byte level", false, ByteLevel{false, true, true}, std::nullopt},
      {"byte level, prefix space, ignore merges", true, ByteLevel{true, true, true}, std::nullopt},
      {"split then byte level", true, pre_tokenizers::Sequence{{*split, ByteLevel{false, true, false}}}, std::nullopt},
      {"normalized", false, ByteLevel{true, true, true},
       normalizers::Sequence{{normalizers::Nmt{}, normalizers::NFC{}, normalizers::Lowercase{}}}},
  };
  std::mt19937 rng(9);
  std::vector<std::string> texts = text_set();
  for (int i = 0; i < 1500; ++i) texts.push_back(random_text(rng));
  for (int i = 0; i < 300; ++i) texts.push_back(random_code_points(rng));
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    // A new tokenizer for each setup, so one setup's word caches never answer for another's.
    Tokenizer t = byte_level_bpe(sample, setup.ignore_merges);
    t.set_pre_tokenizer(setup.pre_tokenizer);
    t.set_normalizer(setup.normalizer);
    // Two added tokens with different flag sets whose strings occur in text_set and random_text.
    // The fast route must split around them the same way the general route does.
    ASSERT_TRUE(t.add_tokens({AddedToken{"<|sp|>", false, false, false, false, true},
                              AddedToken{"[x]", false, true, true, true, false}}));
    // The pipeline is one the direct route serves.
    ASSERT_TRUE(byte_level_word_split(*t.pre_tokenizer()));
    // std::get throws if the model is not BPE. The byte-level view must also be present for the
    // direct route to apply.
    ASSERT_NE(std::get<models::BPE>(t.model().kind()).byte_level(), nullptr);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reads the word caches
      for (const auto& text : texts) {
        // The switch is process-wide, so the general result must be computed before the fast paths
        // are turned back on.
        set_fast_paths_enabled(false);
        auto general = t.encode(text, false);
        set_fast_paths_enabled(true);
        auto fast = t.encode(text, false);
        ASSERT_TRUE(general && fast);
        ASSERT_EQ(*fast, *general) << text;
      }
    }
  }
}

}  // namespace
}  // namespace lexmint
