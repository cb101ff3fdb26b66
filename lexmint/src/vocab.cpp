/*
 * Builds the id-to-token map; when tokens share an id, the last one iterated wins.
 */
#include "lexmint/vocab.hpp"

namespace lexmint {

VocabR invert_vocab(const Vocab& vocab) {
  VocabR r;
  r.reserve(vocab.size());
  for (const auto& [token, id] : vocab) r[id] = token;
  return r;
}

}  // namespace lexmint
