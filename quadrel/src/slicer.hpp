// The vocabulary slicer: regexes that each describe a set of tokens, arranged in a containment tree
// below a top slice holding the whole vocabulary. Where the lexer's live lexeme already accepts all
// of a slice, the slice's tokens are allowed without walking them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/tok_env.hpp"
#include "lattix/token_set.hpp"
#include "lattix/token_trie.hpp"
#include "quadrel/earley.hpp"
#include "quadrel/error.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/regexvec.hpp"

namespace quadrel {

// What the slicer reads of the parser whose mask it computes.
class SliceRecognizer {
 public:
  virtual ~SliceRecognizer() = default;
  // Adds to `mask` every token of `trie` below `start` that the parser accepts.
  virtual void walk_trie(const lattix::TokenTrie& trie, lattix::TokenSet& mask, lattix::BytesView start) = 0;
  // The lexer state of the parser's last row.
  virtual StateID lexer_state() const = 0;
  virtual RegexVec& lexer_dfa() = 0;
  virtual const LexerSpec& lexer_spec() const = 0;
  // Statistics: one more slice applied; microseconds spent walking slice tries.
  virtual void count_slice_applied() = 0;
  virtual void add_slice_walk_us(std::uint64_t us) = 0;
};

struct Slice {
  std::string regex;  // empty for the top slice
  std::vector<lattix::TokenTrie> complement_tries;  // per child: this slice's tokens outside it
  lattix::TokenTrie remainder_trie;                 // tokens in none of the children
  lattix::TokenTrie slice_trie;
  lattix::TokenSet mask;
  lattix::TokenSet trimmed_mask;
  std::vector<Slice> children;
  std::size_t slice_index = 0;

  // Adds tokens of this slice to `mask`; true when the slice's whole token set was handled.
  bool add_to_mask(SliceRecognizer& parser, lattix::TokenSet& mask) const;
};

class Slicer {
 public:
  static Result<std::shared_ptr<const Slicer>> create(lattix::TokEnvHandle env, std::vector<std::string> slices);

  // The tokens below `start` that the parser accepts.
  lattix::TokenSet compute_mask(SliceRecognizer& parser, lattix::BytesView start) const;

  const std::vector<std::string>& slices() const { return slices_; }
  const Slice& root() const { return *root_; }
  const lattix::TokEnvHandle& env() const { return env_; }

 private:
  std::vector<std::string> slices_;
  std::shared_ptr<const Slice> root_;
  lattix::TokEnvHandle env_;
};

// The slicer as the Earley parser's bias computer.
class SlicerBiasComputer final : public BiasComputer {
 public:
  explicit SlicerBiasComputer(std::shared_ptr<const Slicer> slicer) : slicer_(std::move(slicer)) {}
  lattix::TokenSet compute_bias(EarleyParser& parser, std::string_view start) const override;
  const lattix::TokenTrie& trie() const override { return slicer_->env()->trie(); }
  const Slicer& slicer() const { return *slicer_; }

 private:
  std::shared_ptr<const Slicer> slicer_;
};

// Whitespace runs and the three JSON string-body slices.
std::vector<std::string> default_slices();

}  // namespace quadrel
