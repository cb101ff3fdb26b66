// Scaling of qdl_par_compute_mask over 1 to 64 constraints on the synthetic 128k vocabulary
// (tests/fixtures/synthetic_vocab.py writes it; its path is the first argument). Every constraint
// follows the same JSON document token by token; a round is one parallel mask call for all of
// them plus their commits outside the timing. The value is the median round time; the baseline
// is the one-constraint round measured in the same run, so the ratio shows how much longer N
// masks take than one; `sequential_us` is the median round of a second set of N constraints
// whose masks are computed one after another with qdl_compute_mask.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "quadrel/quadrel.h"

namespace {

const char* const kSchema =
    R"({"type":"object","properties":{"id":{"type":"string","pattern":"^[a-z]{3}-[0-9]{4}$"},"kind":{"enum":["alpha","beta","gamma"]},)"
    R"("tags":{"type":"array","items":{"type":"string","maxLength":20},"maxItems":8},)"
    R"("owner":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0,"maximum":150}},)"
    R"("required":["name","age"]}},"required":["id","kind","owner","tags"]})";
const char* const kDocument =
    R"({"id":"abc-1234","kind":"beta","tags":["alpha team","red","blue sky"],"owner":{"name":"Jane Q. Public","age":42}})";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quadrel-par-mask-bench VOCAB_FILE (from tests/fixtures/synthetic_vocab.py)\n";
    return 2;
  }
  std::ifstream f(argv[1]);
  std::vector<std::uint32_t> lens;
  std::string bytes;
  for (std::string line; std::getline(f, line);) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2, ++n)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    lens.push_back(static_cast<std::uint32_t>(n));
  }
  const std::string eos = "\xFF<eos>";
  bytes += eos;
  lens.push_back(static_cast<std::uint32_t>(eos.size()));
  QdlTokenizerInit ti{};
  ti.vocab_size = static_cast<std::uint32_t>(lens.size());
  ti.eos_id = ti.vocab_size - 1;
  ti.token_lens = lens.data();
  ti.token_bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
  ti.use_approximate_greedy_tokenize_fn = true;
  char err[512] = {0};
  QdlTokenizer* tok = qdl_new_tokenizer(&ti, err, sizeof err);
  if (tok == nullptr) {
    std::cerr << err << "\n";
    return 1;
  }
  QdlConstraintInit init;
  qdl_constraint_init_set_defaults(&init, tok);
  init.stderr_log_level = 0;

  std::vector<std::uint32_t> doc(256);
  doc.resize(qdl_tokenize_bytes(tok, reinterpret_cast<const std::uint8_t*>(kDocument), std::string_view(kDocument).size(),
                                doc.data(), doc.size()));
  const std::size_t words = (ti.vocab_size + 31) / 32;

  double one = 0;
  for (std::size_t n : {1, 2, 4, 8, 16, 32, 64}) {
    std::vector<QdlConstraint*> cc(n), seq(n);
    std::vector<std::vector<std::uint32_t>> masks(n, std::vector<std::uint32_t>(words));
    std::vector<QdlConstraintStep> steps(n);
    for (std::size_t i = 0; i < n; ++i) {
      cc[i] = qdl_new_constraint_json(&init, kSchema);
      if (qdl_get_error(cc[i]) != nullptr) {
        std::cerr << qdl_get_error(cc[i]) << "\n";
        return 1;
      }
      steps[i] = QdlConstraintStep{cc[i], masks[i].data(), words * 4};
      seq[i] = qdl_new_constraint_json(&init, kSchema);
    }
    std::vector<double> rounds, seq_rounds;
    for (std::uint32_t t : doc) {
      const auto t0 = vantro::bench::Clock::now();
      if (qdl_par_compute_mask(steps.data(), n, nullptr, nullptr) != 0) return 1;
      rounds.push_back(vantro::bench::seconds_since(t0) * 1e6);
      for (std::size_t i = 0; i < n; ++i) {
        if (!(masks[i][t / 32] >> (t % 32) & 1u)) {
          std::cerr << "token " << t << " not allowed\n";
          return 1;
        }
        QdlCommitResult cr;
        if (qdl_commit_token(cc[i], t, &cr) != 0) return 1;
      }
      const auto s0 = vantro::bench::Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        QdlMaskResult mr;
        if (qdl_compute_mask(seq[i], &mr) != 0) return 1;
      }
      seq_rounds.push_back(vantro::bench::seconds_since(s0) * 1e6);
      for (std::size_t i = 0; i < n; ++i) {
        QdlCommitResult cr;
        if (qdl_commit_token(seq[i], t, &cr) != 0) return 1;
      }
    }
    for (QdlConstraint* c : cc) qdl_free_constraint(c);
    for (QdlConstraint* c : seq) qdl_free_constraint(c);
    const double p50 = median(rounds);
    if (n == 1) one = p50;
    vantro::bench::Report r("quadrel-par-mask", "constraints-" + std::to_string(n), p50, "us");
    r.baseline("one-constraint", one)
        .field("per_constraint_us", p50 / static_cast<double>(n))
        .field("max_us", *std::max_element(rounds.begin(), rounds.end()))
        .field("sequential_us", median(seq_rounds))
        .field("rounds", static_cast<double>(rounds.size()))
        .print();
  }
  qdl_free_tokenizer(tok);
  return 0;
}
