/*
 * Pads every encoding in a batch to one shared target length. The target starts as the longest
 * encoding, or the fixed length when the strategy is Fixed. It is then rounded up to a multiple of
 * pad_to_multiple_of and checked against MAX_PADDED_LENGTH. Each encoding is then padded through
 * Encoding::pad_with, one after another or with parallel_for. The padding body runs inside
 * vantro::base::guard, and the first lambda given to guard turns a caught Failure into an Error
 * result, so out-of-memory and other internal failures come back as errors.
 */
#include "lexmint/utils/padding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "lexmint/parallelism.hpp"
#include "utils/worker_pool.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {
namespace {

// Finds the largest encoding size. The parallel path splits the batch into chunks of 256, and each
// task writes only its own maxima slot, so tasks share no counter. Example: 600 encodings give 3
// chunks covering 0-255, 256-511 and 512-599. Both public callers return before reaching this on
// an empty batch.
std::size_t longest(const std::vector<Encoding>& encodings, bool parallel) {
  if (!parallel) {
    std::size_t n = 0;
    for (const Encoding& e : encodings) n = std::max(n, e.size());
    return n;
  }
  constexpr std::size_t chunk = 256;
  // Rounds up, so a partial last chunk still gets a slot: 257 encodings give 2 chunks.
  const std::size_t chunks = (encodings.size() + chunk - 1) / chunk;
  std::vector<std::size_t> maxima(chunks, 0);
  detail::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(encodings.size(), (c + 1) * chunk);
    for (std::size_t i = c * chunk; i < end; ++i) maxima[c] = std::max(maxima[c], encodings[i].size());
  });
  return *std::max_element(maxima.begin(), maxima.end());
}

Error too_long(std::size_t target) {
  return Error{ErrorKind::PaddingTooLong,
               fmt::format("Padding error: the padded length {} exceeds the limit of {} tokens; lower the padding "
                           "length or pad_to_multiple_of",
                           target, MAX_PADDED_LENGTH),
               {}};
}

}  // namespace

// Uses the process-wide setting read from the environment.
Result<void> pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& params) {
  if (encodings.empty()) return {};
  return pad_encodings_with(encodings, params, parallelism_enabled());
}

// Lets the caller choose parallelism explicitly instead of using the environment setting.
Result<void> pad_encodings_with(std::vector<Encoding>& encodings, const PaddingParams& params, bool parallel) {
  if (encodings.empty()) return {};
  return vantro::base::guard(
      [](const vantro::base::Failure& failure) {
        // Only out-of-memory gets its own error kind; every other failure becomes a Tokenizer
        // error carrying the failure's text.
        if (failure.kind == vantro::base::Failure::Kind::OutOfMemory) {
          return make_error(ErrorKind::PaddingOutOfMemory, "Padding error: out of memory while padding the encodings");
        }
        return make_error(ErrorKind::Tokenizer, "Padding error: internal failure: " + std::string(failure.what));
      },
      [&]() -> Result<void> {
        const std::size_t batch_longest = longest(encodings, parallel);
        std::size_t target = batch_longest;
        // A Fixed length replaces the batch longest, even when it is smaller than the longest
        // encoding.
        if (const auto* fixed = std::get_if<Fixed>(&params.strategy)) target = fixed->length;
        // A multiple of zero is skipped, which also keeps the modulo below from dividing by zero.
        if (params.pad_to_multiple_of && *params.pad_to_multiple_of > 0) {
          const std::size_t m = *params.pad_to_multiple_of;
          if (target % m != 0) {
            // Example: target 10 with multiple 8 gives grow 6, so the target becomes 16. The check
            // before the addition stops a size_t wraparound.
            const std::size_t grow = m - target % m;
            if (target > std::numeric_limits<std::size_t>::max() - grow) return std::unexpected(too_long(target));
            target += grow;
          }
        }
        // The limit only rejects a target that is longer than the longest encoding already in the
        // batch, so a batch that is already that long is not refused here.
        if (target > MAX_PADDED_LENGTH && target > batch_longest) return std::unexpected(too_long(target));

        auto pad_one = [&](Encoding& e) {
          e.pad_with(target, params.pad_id, params.pad_type_id, params.pad_token, params.direction, parallel);
        };
        // Each encoding is padded on its own; pad_with also receives the flag for its internal
        // work.
        if (parallel) {
          detail::parallel_for(encodings.size(), [&](std::size_t i) { pad_one(encodings[i]); });
        } else {
          for (Encoding& e : encodings) pad_one(e);
        }
        return {};
      });
}

}  // namespace lexmint
