/*
 * Renders each WorkflowSessionError alternative as caller-facing text, filling in the bound, cell,
 * requested count, version or reason that the variant carries.
 */
#include "pipeline/turns/session_error.hpp"

#include <fmt/format.h>

namespace vantro::engine::turns {

std::string WorkflowSessionError::display() const {
  if (const auto* c = std::get_if<ConversationOverBound>(&value))
    return fmt::format("this turn would leave a conversation of {} tokens and '{}' declares a bound of {}; reset or "
                       "close the session to start a new one, or ask for fewer tokens",
                       c->requested, c->cell, c->bound);
  if (const auto* t = std::get_if<CandidateTreeExecutionUnavailable>(&value))
    return fmt::format(
        "package declares canonical candidate-tree speculation (vantro.speculative@{}), but this runtime cannot "
        "execute the declared candidate-tree variant: {}. Refusing before component/session/state/output mutation "
        "rather than silently running plain, MTP, or DFlash generation. Re-export the package with the exact "
        "version-1 ORT candidate-tree ABI or select a runtime that implements this variant.",
        t->version, t->reason);
  // std::get is used because the two checks above have already handled the other alternatives, so
  // only DFlashExecutionUnavailable is left.
  const auto& d = std::get<DFlashExecutionUnavailable>(value);
  return fmt::format(
      "package declares DFlash flat-block semantic extension (vantro.dflash-flat-block@{}), but this runtime "
      "implements only the exact v1/base contract through the ORT component backend. Refusing before workflow "
      "mutation rather than silently running a different speculative mode. Re-export the package as v1/base for the "
      "ORT backend or use a runtime that implements this version/backend pair.",
      d.version);
}

}  // namespace vantro::engine::turns
