// Encode and decode throughput of the tokenizer pipeline per model family, single thread, on
// 10 MB of generated mixed text. Reports MB/s with the cache cold (fresh tokenizer) and warm
// (second pass), each as a ratio to a baseline measured in the same run (a whitespace scan of the
// same text), the latency of a 2 KB prompt, and decoded ids per second.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "lexmint/byte_level.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/tokenizer.hpp"
#include "lexmint/unicode.hpp"

using namespace lexmint;
using vantro::bench::Clock;
using vantro::bench::seconds_since;

namespace {

// Deterministic mixed text: English-like words, numbers, punctuation, accented words, CJK, emoji.
std::string make_text(std::size_t bytes, std::uint32_t seed) {
  // Includes ASCII words, two-byte accented Latin and Cyrillic, three-byte CJK and a four-byte
  // emoji, so UTF-8 sequences of every length from 1 to 4 bytes occur.
  static const char* kWords[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "with", "as", "was",
                                 "on", "be", "at", "by", "this", "had", "not", "are", "but", "from", "or", "have",
                                 "token", "model", "pipeline", "encoding", "normalization", "throughput", "latency",
                                 "caf\u00E9", "na\u00EFve", "\u00FCber", "stra\u00DFe", "\u4E2D\u6587", "\u65E5\u672C\u8A9E",
                                 "\u0434\u0430\u043D\u043D\u044B\u0435", "\U0001F600", "don't", "we're", "I'm"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 64);
  // The loop stops once the size reaches `bytes`, so the text overshoots by at most one item plus
  // two spaces (about 15 bytes), within the extra 64 reserved.
  while (out.size() < bytes) {
    // A draw of 0..99 picks the item: 80% a word, 8% a number below 100000, 7% one punctuation
    // character, 5% a line break. A separator follows, two spaces with a 1-in-10 chance, otherwise
    // one.
    const auto r = rng() % 100;
    if (r < 80) {
      out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    } else if (r < 88) {
      out += std::to_string(rng() % 100000);
    } else if (r < 95) {
      out += ",.;:!?()"[rng() % 8];
    } else {
      out += "\n";
    }
    out += rng() % 10 == 0 ? "  " : " ";
  }
  return out;
}

// Documents of about 4 KB cut at spaces.
std::vector<std::string> documents(const std::string& text) {
  std::vector<std::string> docs;
  std::size_t at = 0;
  while (at < text.size()) {
    // Takes 4096 bytes, then extends to the next space so no word is split, and the space starts
    // the next document. Example: if the space after the word at byte 4096 is at 4100, the
    // document ends at 4100. The last document may be shorter.
    std::size_t end = std::min(text.size(), at + 4096);
    while (end < text.size() && text[end] != ' ') ++end;
    docs.push_back(text.substr(at, end - at));
    at = end;
  }
  return docs;
}

// Word frequencies after whitespace splitting, for building vocabularies.
std::map<std::string, std::size_t> word_counts(const std::string& text) {
  std::map<std::string, std::size_t> counts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    // Runs of spaces or line breaks give no empty words, because only j > i is counted.
    if (j > i) ++counts[text.substr(i, j - i)];
    i = j;
  }
  return counts;
}

std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    // decode sets n to the byte length of the character at i, so "café" gives "c", "a", "f" and
    // the two-byte "é".
    unicode::decode(s, i, n);
    out.push_back(s.substr(i, n));
  }
  return out;
}

// Byte-level BPE: every byte plus merges learned greedily from the sample.
Tokenizer byte_level_bpe(const std::string& sample) {
  Vocab vocab;
  TokenId next = 0;
  // Ids 0..255 are the byte alphabet: each byte mapped through byte_to_char and stored as UTF-8.
  for (int b = 0; b < 256; ++b) vocab.emplace(unicode::to_utf8(byte_to_char()[b]), next++);
  // Words as the pre-tokenizer sees them, in mapped form.
  std::map<std::vector<std::string>, std::size_t> words;
  {
    auto p = PreTokenizedString::from_str(sample);
    (void)ByteLevel{false, true, true}.pre_tokenize(p);
    for (const auto& s : p.splits()) ++words[chars_of(s.normalized.get())];
  }
  models::Merges merges;
  // Up to 300 merges, each on the adjacent pair with the highest total count. max_element returns
  // the first maximum, so ties go to the pair first in map order.
  for (int m = 0; m < 300; ++m) {
    std::map<std::pair<std::string, std::string>, std::size_t> pairs;
    for (const auto& [w, c] : words)
      for (std::size_t i = 0; i + 1 < w.size(); ++i) pairs[{w[i], w[i + 1]}] += c;
    if (pairs.empty()) break;
    auto best = std::max_element(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.second < b.second; });
    auto [a, b] = best->first;
    merges.push_back({a, b});
    vocab.emplace(a + b, next++);
    // Rewrites each word left to right without overlaps: with the merge (x, x), x x x becomes xx
    // x. Different words can become the same sequence, so their counts are summed.
    std::map<std::vector<std::string>, std::size_t> merged;
    for (const auto& [w, c] : words) {
      std::vector<std::string> nw;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && w[i] == a && w[i + 1] == b) {
          nw.push_back(a + b);
          ++i;
        } else {
          nw.push_back(w[i]);
        }
      }
      merged[nw] += c;
    }
    words = std::move(merged);
  }
  auto bpe = models::BPE::builder().vocab_and_merges(std::move(vocab), std::move(merges)).build();
  Tokenizer t(ModelWrapper(std::move(*bpe)));
  t.set_pre_tokenizer(ByteLevel{false, true, true});
  t.set_decoder(ByteLevel{});
  return t;
}

Tokenizer wordpiece(const std::map<std::string, std::size_t>& counts) {
  Vocab vocab;
  TokenId next = 0;
  vocab.emplace("[UNK]", next++);
  for (const auto& [w, c] : counts) {
    for (const auto& ch : chars_of(w)) {
      vocab.emplace(ch, next);
      // Each character gets an id and, when new, a "##" continuation id; emplace leaves existing
      // entries unchanged.
      if (vocab.emplace("##" + ch, next + 1).second) next += 2; else ++next;
    }
    // Whole words seen more than 20 times in the sample also become single tokens.
    if (c > 20) vocab.emplace(w, next++);
  }
  auto model = models::WordPiece::builder().vocab(std::move(vocab)).unk_token("[UNK]").build();
  Tokenizer t(ModelWrapper(std::move(model)));
  t.set_normalizer(normalizers::BertNormalizer{true, true, std::nullopt, true});
  t.set_pre_tokenizer(pre_tokenizers::BertPreTokenizer{});
  t.set_decoder(decoders::WordPiece{"##", true});
  return t;
}

Tokenizer unigram(const std::map<std::string, std::size_t>& counts) {
  // "<unk>" is piece 0, the index passed as the unknown id when the model is built.
  std::vector<models::Unigram::Piece> pieces{{"<unk>", 0.0}};
  std::map<std::string, double> seen;
  for (const auto& [w, c] : counts) {
    for (const auto& ch : chars_of(w)) seen.emplace(ch, -12.0);
    if (c > 20) seen["\u2581" + w] = -std::log(1.0 / static_cast<double>(c));
  }
  // The bare "▁" piece gets -8.0 unless it is already present.
  seen.emplace("\u2581", -8.0);
  for (const auto& [p, s] : seen) pieces.push_back({p, -std::abs(s)});
  auto model = models::Unigram::from_vocab(std::move(pieces), 0, false);
  Tokenizer t(ModelWrapper(std::move(*model)));
  t.set_normalizer(normalizers::NFKC{});
  t.set_pre_tokenizer(Metaspace(U'\u2581', PrependScheme::Always, true));
  t.set_decoder(Metaspace(U'\u2581', PrependScheme::Always, true));
  return t;
}

Tokenizer wordlevel(const std::map<std::string, std::size_t>& counts) {
  Vocab vocab;
  TokenId next = 0;
  vocab.emplace("[UNK]", next++);
  // Every sample word gets its own id after [UNK] = 0; the tokenizer only splits on whitespace and
  // sets no normalizer or decoder.
  for (const auto& [w, c] : counts) vocab.emplace(w, next++);
  auto model = models::WordLevel::builder().vocab(std::move(vocab)).unk_token("[UNK]").build();
  Tokenizer t(ModelWrapper(std::move(model)));
  t.set_pre_tokenizer(pre_tokenizers::WhitespaceSplit{});
  return t;
}

// Returns MB/s as bytes / 1e6 / seconds. ids is reset, then summed over documents; a failed encode
// adds no ids.
double encode_pass(const Tokenizer& t, const std::vector<std::string>& docs, std::size_t bytes, std::size_t& ids) {
  auto t0 = Clock::now();
  ids = 0;
  for (const auto& d : docs) {
    auto e = encode_text(t, d, true);
    if (e) ids += e->size();
  }
  return static_cast<double>(bytes) / 1e6 / seconds_since(t0);
}

double baseline_pass(const std::vector<std::string>& docs, std::size_t bytes) {
  auto t0 = Clock::now();
  std::size_t words = 0;
  for (const auto& d : docs) {
    bool in_word = false;
    for (char c : d) {
      bool space = c == ' ' || c == '\n';
      words += !space && !in_word;
      in_word = !space;
    }
  }
  // Writing to a volatile keeps the counting loop from being optimised away.
  volatile std::size_t sink = words;
  (void)sink;
  return static_cast<double>(bytes) / 1e6 / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // 10 << 20 = 10485760 bytes with seed 7, so every run sees the same text.
  const std::string text = make_text(10u << 20, 7);
  const auto docs = documents(text);
  // The vocabulary sample runs up to the last space at or before byte 262144; rfind searches
  // backwards from that position.
  const std::string sample = text.substr(0, text.rfind(' ', 1u << 18));
  const auto counts = word_counts(sample);
  const double baseline = baseline_pass(docs, text.size());
  vantro::bench::Report("lexmint-encode", "whitespace-scan", baseline, "MB/s")
      .field("text_mb", text.size() / 1e6)
      .field("documents", std::to_string(docs.size()))
      .print();
  struct Family {
    const char* name;
    Tokenizer (*make)(const std::string&, const std::map<std::string, std::size_t>&);
  };
  const Family families[] = {
      {"bytelevel-bpe", [](const std::string& s, const std::map<std::string, std::size_t>&) { return byte_level_bpe(s); }},
      {"wordpiece", [](const std::string&, const std::map<std::string, std::size_t>& c) { return wordpiece(c); }},
      {"unigram", [](const std::string&, const std::map<std::string, std::size_t>& c) { return unigram(c); }},
      {"wordlevel", [](const std::string&, const std::map<std::string, std::size_t>& c) { return wordlevel(c); }},
  };
  // The latency prompt likewise ends at the last space at or before byte 2048.
  const std::string prompt = text.substr(0, text.rfind(' ', 2048));
  for (const auto& f : families) {
    if (!only.empty() && only != f.name) continue;
    // A fresh tokenizer per family makes the first pass cold; the second pass over the same
    // documents is warm.
    Tokenizer t = f.make(sample, counts);
    std::size_t ids = 0;
    const double cold = encode_pass(t, docs, text.size(), ids);
    const double warm = encode_pass(t, docs, text.size(), ids);
    std::vector<double> lat;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      (void)encode_prompt(t, prompt);
      lat.push_back(seconds_since(t0) * 1e6);
    }
    // After sorting the 200 latencies, index 100 (the upper middle value) is reported as the
    // median.
    std::sort(lat.begin(), lat.end());
    // The decode input is the first mebibyte, cut at a space, encoded once before the decode
    // timing starts.
    auto encoded = encode_text(t, text.substr(0, text.rfind(' ', 1u << 20)), false);
    auto t0 = Clock::now();
    std::size_t chunk = 256, decoded = 0;
    // Decodes in chunks of 256 ids, the last holding the remainder: 1000 ids go as 256, 256, 256,
    // 232. If encoding failed the loop is skipped and decoded stays 0.
    for (std::size_t i = 0; encoded && i < encoded->size(); i += chunk) {
      std::span<const TokenId> part(encoded->data() + i, std::min(chunk, encoded->size() - i));
      (void)decode_token_ids(t, part);
      decoded += part.size();
    }
    const double ids_per_s = decoded / seconds_since(t0);
    vantro::bench::Report("lexmint-encode", fmt::format("{}-cold", f.name), cold, "MB/s").baseline("whitespace-scan", baseline).print();
    vantro::bench::Report("lexmint-encode", fmt::format("{}-warm", f.name), warm, "MB/s").baseline("whitespace-scan", baseline).print();
    vantro::bench::Report("lexmint-encode", fmt::format("{}-2kb-prompt-median", f.name), lat[lat.size() / 2], "us").print();
    vantro::bench::Report("lexmint-encode", fmt::format("{}-decode", f.name), ids_per_s, "ids/s").print();
  }
  return 0;
}
