/*
 * Builds and applies a tree of token slices. Each slice is a regex, and an empty catch-all is
 * always appended. Slicer::create checks pairwise containment between slices, hangs them under a
 * single top node, and precomputes for each node a token mask and filtered tries.
 * Slicer::compute_mask walks only the root trie unless it is at the start of a lexeme and the
 * lexer can subsume. In that case it lets Slice::add_to_mask add whole masks for subsumed slices
 * and walk only the leftover tries. EarleyRecognizer adapts an EarleyParser to the SliceRecognizer
 * calls this needs.
 */
#include "slicer.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "vantro/base/try_context.hpp"
#include "vexil/builder.hpp"
#include "vexil/regex.hpp"

namespace quadrel {

namespace {

// Work limits handed to is_contained_in for each ordered slice pair, and to check_subsume for each
// slice tried.
constexpr std::uint64_t kContainmentFuel = 100000;
constexpr std::uint64_t kSubsumeBudget = 1000;

// Only OutOfMemory keeps its kind; every other trie error becomes Internal, carrying the trie's
// display text.
std::unexpected<QuadrelError> trie_failure(const lattix::TrieError& e) {
  return std::unexpected(QuadrelError(e.kind() == lattix::TrieError::Kind::OutOfMemory ? QuadrelError::Kind::OutOfMemory
                                                                                        : QuadrelError::Kind::Internal,
                                      e.display()));
}

struct TreeNode {
  std::size_t index;
  std::vector<TreeNode> children;
};

// Containment edges (i contained in j) and the indices already hung in the tree.
struct TreeBuild {
  std::size_t n;
  std::vector<std::vector<bool>> edge;
  std::vector<bool> placed;

  // Marks `index` placed before choosing children, so it cannot be picked again further down. A
  // candidate k is contained in `index`, is still unplaced, and is contained in no other unplaced
  // slice. With A inside B inside the root, only B becomes the root's child, and A is hung under
  // B.
  TreeNode build_node(std::size_t index) {
    placed[index] = true;
    std::vector<std::size_t> kids;
    for (std::size_t k = 0; k < n; ++k) {
      if (!edge[k][index] || placed[k]) continue;
      bool smaller_container = false;
      for (std::size_t i = 0; i < n && !smaller_container; ++i)
        smaller_container = i != index && !placed[i] && edge[k][i];
      if (!smaller_container) kids.push_back(k);
    }
    TreeNode node{index, {}};
    for (std::size_t k : kids) node.children.push_back(build_node(k));
    return node;
  }
};

// The catch-all with an empty regex allows every token. Any other slice allows each non-empty
// token whose bytes match its regex.
Result<Slice> build_slice(const TreeNode& node, const std::vector<std::string>& texts, const lattix::TokenTrie& trie) {
  if (node.index >= texts.size())
    return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, "assertion failed: idx < slices.len()"));
  Slice s;
  s.regex = texts[node.index];
  s.slice_index = node.index;
  s.mask = trie.alloc_token_set();
  if (s.regex.empty()) {
    s.mask.set_all(true);
  } else {
    auto rx = vexil::Regex::from_pattern(s.regex);
    if (!rx)
      return std::unexpected(
          QuadrelError(QuadrelError::Kind::Regex, fmt::format("invalid regex: {}: {}", s.regex, rx.error().display())));
    for (lattix::TokenId t = 0; t < trie.vocab_size(); ++t) {
      const lattix::BytesView b = trie.token_bytes(t);
      if (!b.empty() && rx->is_match(b)) s.mask.allow(t);
    }
  }
  auto st = trie.filter_by_token_set(s.mask);
  if (!st) return trie_failure(st.error());
  s.slice_trie = std::move(*st);
  lattix::TokenSet remaining = s.mask;
  for (const TreeNode& c : node.children) {
    VANTRO_TRY_ASSIGN(Slice child, build_slice(c, texts, trie));
    // The complement trie holds the parent's tokens outside this one child. `remaining` drops the
    // tokens of all children, so the remainder trie is the parent minus its whole subtree.
    lattix::TokenSet outside = s.mask;
    outside.sub(child.mask);
    auto ct = s.slice_trie.filter_by_token_set(outside);
    if (!ct) return trie_failure(ct.error());
    remaining.sub(child.mask);
    s.complement_tries.push_back(std::move(*ct));
    s.children.push_back(std::move(child));
  }
  auto rt = trie.filter_by_token_set(remaining);
  if (!rt) return trie_failure(rt.error());
  s.remainder_trie = std::move(*rt);
  // Keeps a trimmed copy so that or_with in add_to_mask skips trailing all-zero words.
  s.trimmed_mask = s.mask;
  s.trimmed_mask.trim_trailing_zero_words();
  return s;
}

// The Earley parser seen through the slicer's eyes, while its lexer is borrowed.
class EarleyRecognizer final : public SliceRecognizer {
 public:
  explicit EarleyRecognizer(EarleyParser& p) : p_(p) {}
  void walk_trie(const lattix::TokenTrie& trie, lattix::TokenSet& mask, lattix::BytesView start) override {
    trie_walk_below_prefix(trie, p_, mask, start);
  }
  StateID lexer_state() const override { return p_.top_lexer_state(); }
  RegexVec& lexer_dfa() override { return p_.borrowed_lexer().dfa(); }
  const LexerSpec& lexer_spec() const override { return p_.borrowed_lexer().spec(); }
  void count_slice_applied() override { ++p_.stats_mut().slices_applied; }
  // Walk time is not recorded for the Earley parser.
  void add_slice_walk_us(std::uint64_t) override {}

 private:
  EarleyParser& p_;
};

}  // namespace

lattix::TokenSet SlicerBiasComputer::compute_bias(EarleyParser& parser, std::string_view start) const {
  EarleyRecognizer r(parser);
  return slicer_->compute_mask(r, start);
}

// A whitespace run, and three length bounds on runs of characters other than double quote,
// backslash and control bytes. The shorter runs are contained in the longer ones, so they nest in
// the tree.
std::vector<std::string> default_slices() {
  return {R"([\x20\x0A\x0D\x09]+)", R"([^"\\\x00-\x1F\x7F]{1,10})", R"([^"\\\x00-\x1F\x7F]{1,30})",
          R"([^"\\\x00-\x1F\x7F]+)"};
}

Result<std::shared_ptr<const Slicer>> Slicer::create(lattix::TokEnvHandle env, std::vector<std::string> slices) {
  std::vector<std::string> texts = slices;
  // The empty text is the catch-all, and every other slice gets a containment edge to it.
  texts.emplace_back();
  const std::size_t n = texts.size();
  TreeBuild tb{n, std::vector<std::vector<bool>>(n, std::vector<bool>(n, false)), std::vector<bool>(n, false)};
  vexil::RegexBuilder builder;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      if (texts[j].empty()) {
        tb.edge[i][j] = true;
        continue;
      }
      VANTRO_TRY_ASSIGN_CONTEXT(auto contained,
                                builder.is_contained_in(texts[i], texts[j], kContainmentFuel),
                                QuadrelError);
      if (contained) tb.edge[i][j] = true;
    }
  }
  std::vector<std::size_t> tops;
  for (std::size_t i = 0; i < n; ++i) {
    bool contained = false;
    for (std::size_t j = 0; j < n && !contained; ++j) contained = tb.edge[i][j];
    if (!contained) tops.push_back(i);
  }
  std::vector<TreeNode> top_nodes;
  for (std::size_t t : tops) top_nodes.push_back(tb.build_node(t));
  // Any layout with more than one uncontained slice is rejected.
  if (top_nodes.size() != 1)
    return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, "expected only one top-slice"));
  VANTRO_TRY_ASSIGN(Slice root, build_slice(top_nodes.front(), texts, env->trie()));
  auto s = std::make_shared<Slicer>();
  // Keeps the caller's list, without the appended catch-all.
  s->slices_ = std::move(slices);
  s->root_ = std::make_shared<const Slice>(std::move(root));
  s->env_ = std::move(env);
  return std::shared_ptr<const Slicer>(std::move(s));
}

// With a non-empty start prefix, or no child slices, the whole root trie is walked from that
// prefix. Otherwise, subsumption is tried first, and a full walk from an empty prefix is the
// fallback when it is impossible or no slice was handled.
lattix::TokenSet Slicer::compute_mask(SliceRecognizer& parser, lattix::BytesView start) const {
  lattix::TokenSet mask = env_->trie().alloc_token_set();
  if (!start.empty() || root_->children.empty()) {
    parser.walk_trie(root_->slice_trie, mask, start);
  } else if (!parser.lexer_dfa().subsume_possible(parser.lexer_state()) || !root_->add_to_mask(parser, mask)) {
    parser.walk_trie(root_->slice_trie, mask, {});
  }
  return mask;
}

// Returns true once every token of this slice has been decided in `out`. If the lexer state
// subsumes this slice's extra lexeme, the whole mask is added without walking. Otherwise the
// children are tried, and false means nothing was handled, leaving the walk to the caller.
bool Slice::add_to_mask(SliceRecognizer& parser, lattix::TokenSet& out) const {
  if (!regex.empty()) {
    auto lexeme = parser.lexer_spec().extra_lexeme(slice_index);
    if (!lexeme) throw std::logic_error("assertion failed: idx < self.num_extra_lexemes");
    if (parser.lexer_dfa().check_subsume(parser.lexer_state(), *lexeme, kSubsumeBudget)) {
      parser.count_slice_applied();
      out.or_with(trimmed_mask);
      return true;
    }
  }
  std::vector<bool> handled;
  handled.reserve(children.size());
  std::size_t count = 0;
  for (const Slice& c : children) {
    handled.push_back(c.add_to_mask(parser, out));
    count += handled.back() ? 1 : 0;
  }
  if (count == 0) return false;
  const auto t0 = std::chrono::steady_clock::now();
  // With one handled child, only the parent's tokens outside that child are walked. With several,
  // the unhandled children's tries and the remainder are walked instead.
  if (count == 1) {
    for (std::size_t i = 0; i < children.size(); ++i)
      if (handled[i]) parser.walk_trie(complement_tries[i], out, {});
  } else {
    for (std::size_t i = 0; i < children.size(); ++i)
      if (!handled[i]) parser.walk_trie(children[i].slice_trie, out, {});
    parser.walk_trie(remainder_trie, out, {});
  }
  parser.add_slice_walk_us(elapsed_us(t0));
  return true;
}

}  // namespace quadrel
