// Tokenization throughput of the models on a synthetic Zipf-distributed word stream, cold cache
// (a fresh model) against warm cache (the same stream again), single thread. Reports the warm MB/s
// against the cold MB/s as the baseline; the stream and the vocabularies are generated
// deterministically.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "lexmint/model.hpp"

namespace {

using lexmint::ModelWrapper;
using lexmint::Vocab;

std::vector<std::string> make_lexicon(std::size_t n, std::mt19937& rng) {
  static const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  // The letters are ordered most frequent first, and the geometric draw with p = 0.18 favours
  // early letters; draws above 25 are clamped to 'z'. Word lengths are uniform in 2..11.
  std::geometric_distribution<int> letter(0.18);
  std::uniform_int_distribution<int> length(2, 11);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    for (int k = length(rng); k > 0; --k) w += letters[std::min<int>(letter(rng), 25)];
    words.push_back(std::move(w));
  }
  return words;
}

// Learns `count` merges over the weighted lexicon; every character and merge result is a token.
lexmint::models::BPE train_bpe(const std::vector<std::string>& lexicon, std::size_t count) {
  std::vector<std::vector<std::string>> split;
  Vocab vocab;
  for (const auto& w : lexicon) {
    std::vector<std::string> symbols;
    for (char c : w) {
      symbols.emplace_back(1, c);
      // The id is the map size before insertion and emplace ignores existing keys, so ids stay
      // dense from 0 with one id per distinct character.
      vocab.emplace(symbols.back(), static_cast<lexmint::TokenId>(vocab.size()));
    }
    split.push_back(std::move(symbols));
  }
  lexmint::models::Merges merges;
  for (std::size_t m = 0; m < count; ++m) {
    std::map<std::pair<std::string, std::string>, double> pairs;
    for (std::size_t i = 0; i < split.size(); ++i) {
      // Word i weighs 1/(i+1), matching the Zipf weights the stream is drawn with.
      const double weight = 1.0 / static_cast<double>(i + 1);
      for (std::size_t k = 0; k + 1 < split[i].size(); ++k) pairs[{split[i][k], split[i][k + 1]}] += weight;
    }
    if (pairs.empty()) break;
    auto best = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      // A strict comparison keeps the first of equal counts in map order.
      if (it->second > best->second) best = it;
    }
    const auto [a, b] = best->first;
    merges.emplace_back(a, b);
    vocab.emplace(a + b, static_cast<lexmint::TokenId>(vocab.size()));
    for (auto& symbols : split) {
      // Merges in place: after the erase, k moves past the merged symbol, so with (x, x) the
      // symbols x x x become xx x.
      for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
        if (symbols[k] == a && symbols[k + 1] == b) {
          symbols[k] += b;
          symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        }
      }
    }
  }
  return *lexmint::models::BPE::builder().vocab_and_merges(std::move(vocab), std::move(merges)).build();
}

double seconds_for(const ModelWrapper& model, const std::vector<std::string>& stream) {
  std::size_t tokens = 0;
  // A single timed pass (repeats 1). Summing token counts gives the loop a result, which is
  // checked below.
  const double seconds = vantro::bench::best_seconds(1, [&] {
    for (const auto& w : stream) tokens += model.tokenize(w)->size();
  });
  if (tokens == 0) fmt::print(stderr, "no tokens\n");
  return seconds;
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  const auto lexicon = make_lexicon(8000, rng);
  // Zipf-distributed stream of about 10 MB.
  std::vector<double> weights;
  // Zipf weights 1/(i+1): word 0 is twice as likely as word 1 and ten times as likely as word 9.
  for (std::size_t i = 0; i < lexicon.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::vector<std::string> stream;
  std::size_t bytes = 0;
  // Stops at 10 MiB, counting one separator byte per word.
  while (bytes < 10u << 20) {
    stream.push_back(lexicon[pick(rng)]);
    bytes += stream.back().size() + 1;
  }

  // Trained on the 2000 most likely lexicon words with up to 400 merges.
  const auto bpe = train_bpe(std::vector<std::string>(lexicon.begin(), lexicon.begin() + 2000), 400);
  const Vocab bpe_vocab = bpe.get_vocab();
  std::vector<lexmint::models::Unigram::Piece> pieces;
  // Scores are -log(1 + id): id 0 gives 0 and id 9 about -2.3, so characters and early merges
  // score highest. "<unk>" is appended last at -100, and its index pieces.size() - 1 is passed as
  // the unknown id.
  for (const auto& [token, id] : bpe_vocab) pieces.emplace_back(token, -std::log(1.0 + id));
  pieces.emplace_back("<unk>", -100.0);
  Vocab wp_vocab = bpe_vocab;
  // Every BPE token also gets a "##" continuation copy with new ids after the existing ones, then
  // [UNK] comes last.
  for (const auto& [token, id] : bpe_vocab) wp_vocab.emplace("##" + token, static_cast<lexmint::TokenId>(wp_vocab.size()));
  wp_vocab.emplace("[UNK]", static_cast<lexmint::TokenId>(wp_vocab.size()));

  struct Family {
    std::string name;
    ModelWrapper model;
  };
  std::vector<Family> families;
  families.push_back({"BPE", bpe});
  families.push_back({"Unigram", *lexmint::models::Unigram::from_vocab(pieces, pieces.size() - 1, false)});
  families.push_back({"WordPiece", lexmint::models::WordPiece::builder().vocab(wp_vocab).build()});

  // Rates here are in MiB (1 << 20 bytes) per second.
  const double mb = static_cast<double>(bytes) / (1 << 20);
  for (const auto& f : families) {
    const ModelWrapper fresh = f.model;  // copies start with an empty cache
    const double cold = seconds_for(fresh, stream);
    // Both passes use the same copy, so the second sees the cache the first filled. With cold as
    // the baseline, a ratio above 1 means the warm cache is faster.
    const double warm = seconds_for(fresh, stream);
    vantro::bench::Report("lexmint-models", f.name, mb / warm, "MB/s")
        .baseline("cold-cache", mb / cold)
        .field("words", std::to_string(stream.size()))
        .field("stream_mb", mb)
        .print();
  }
  return 0;
}
