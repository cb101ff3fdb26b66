/*
 * Tabulates the three renderings of EngineError for each way of building one. plain() is the
 * outermost text, chained() joins every layer and underlying cause, and to_string() includes
 * contexts and the carried error's display but, for some sources, leaves out underlying detail.
 * The test also checks that detailed() begins with the chained text, and that a later failure is
 * appended last without changing the Kind or the typed cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "engine/errors/component_errors.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine {
namespace {

using Overflow = EngineError::NumericRange::Overflow;

kv::KvError kv_out_of_memory() {
  return kv::KvError(kv::KvError::OutOfMemory{4, 1});
}

TEST(EngineErrorValue, Renderings) {
  // The later expectations are built from kv_text, so its value is pinned first with ASSERT.
  const std::string kv_text = kv_out_of_memory().display();
  ASSERT_EQ(kv_text, "Out of memory: need 4 pages, have 1");
  // The numeric-range errors carry this conversion text, and only chained() shows it.
  const std::string conversion = "out of range integral type conversion attempted";
  const std::string io_text = std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Case {
    const char* name;
    EngineError error;
    std::string plain;
    std::string chained;
    std::string to_string;
  };
  std::vector<Case> cases;
  cases.push_back({"static message", error_from_static_message("no decoder"), "no decoder", "no decoder", "no decoder"});
  // An owned message is not treated as a format string, so "{x}" stays literal.
  cases.push_back({"owned message", error_from_string_message("bad {x}"), "bad {x}", "bad {x}", "bad {x}"});
  cases.push_back({"kv error under a static context",
                   kv_error_with_static_context(kv_out_of_memory(), "Failed to mirror present KV into pages"),
                   "Failed to mirror present KV into pages", "Failed to mirror present KV into pages: " + kv_text,
                   "Failed to mirror present KV into pages: " + kv_text});
  // For a range error, to_string() shows only the context, while chained() appends the conversion
  // text.
  cases.push_back({"negative extent", numeric_range_error(Overflow::Negative, "negative tensor extent"),
                   "negative tensor extent", "negative tensor extent: " + conversion, "negative tensor extent"});
  // The Positive overflow renders the same way as Negative, so the direction does not appear in
  // these texts.
  cases.push_back({"owned range context", numeric_range_error_owned(Overflow::Positive, std::string("position id exceeds i64 range")),
                   "position id exceeds i64 range", "position id exceeds i64 range: " + conversion,
                   "position id exceeds i64 range"});
  cases.push_back({"typed error without context", EngineError(kv_out_of_memory()), kv_text, kv_text, kv_text});
  // Nested contexts come outermost first: "outer: inner: <kv display>".
  cases.push_back({"context over a context over a typed error",
                   add_static_context(kv_error_with_static_context(kv_out_of_memory(), "inner"), "outer"), "outer",
                   "outer: inner: " + kv_text, "outer: inner: " + kv_text});
  cases.push_back({"owned context over an engine error", add_context(error_from_static_message("x"), "while y"),
                   "while y", "while y: x", "while y: x"});
  // chained() repeats the I/O text as the error_code cause, while to_string() shows it once inside
  // the display.
  cases.push_back({"runtime I/O error carries its cause",
                   ort_error_with_static_context(ort::OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), io_text), "reading"),
                   "reading", "reading: IO error: " + io_text + ": " + io_text, "reading: IO error: " + io_text});
  // A true first field renders as "capacity overflow". This text appears in to_string() as well as
  // chained().
  cases.push_back({"write-set reservation", write_set_reservation_error({true, 0, 0}, "failed to reserve the atomic turn state write set"),
                   "failed to reserve the atomic turn state write set",
                   "failed to reserve the atomic turn state write set: capacity overflow",
                   "failed to reserve the atomic turn state write set: capacity overflow"});
  // With false, the other two fields appear as the byte count and alignment of the failed
  // allocation: 4096 bytes, alignment 8.
  cases.push_back({"allocation failure",
                   write_set_reservation_error({false, 4096, 8}, "failed to reserve the atomic turn effect write set"),
                   "failed to reserve the atomic turn effect write set",
                   "failed to reserve the atomic turn effect write set: memory allocation of 4096 bytes (alignment 8) failed",
                   "failed to reserve the atomic turn effect write set: memory allocation of 4096 bytes (alignment 8) failed"});
  // The component, input and value names are quoted into a one-layer text, which is identical in
  // all three renderings.
  cases.push_back({"unavailable component input", unavailable_component_input_error("dec", "ids", "prompt_ids"),
                   "workflow component 'dec' input 'ids' references unavailable value 'prompt_ids'",
                   "workflow component 'dec' input 'ids' references unavailable value 'prompt_ids'",
                   "workflow component 'dec' input 'ids' references unavailable value 'prompt_ids'"});
  // The later failure is appended after everything else, including the repeated I/O cause in
  // chained(), while plain() remains "reading".
  cases.push_back({"a later failure after a context over a runtime error",
                   ort_error_with_static_context(ort::OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), io_text), "reading")
                       .with_later_failure("cleanup failed too: pages gone"),
                   "reading", "reading: IO error: " + io_text + ": " + io_text + ": cleanup failed too: pages gone",
                   "reading: IO error: " + io_text + ": cleanup failed too: pages gone"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.plain(), c.plain) << c.name;
    EXPECT_EQ(c.error.chained(), c.chained) << c.name;
    EXPECT_EQ(c.error.to_string(), c.to_string) << c.name;
    // detailed() may add more, but it always begins with the chained text.
    EXPECT_TRUE(c.error.detailed().starts_with(c.chained)) << c.name;
  }
  // A later failure changes neither the kind nor the typed cause, and a context laid over the
  // error still comes first.
  auto later = EngineError(kv_out_of_memory()).with_later_failure("and then this");
  // After a later failure the error keeps its Kv kind and its typed KvError.
  EXPECT_EQ(later.kind(), EngineError::Kind::Kv);
  EXPECT_TRUE(later.holds<kv::KvError>());
  // A context added afterwards still goes in front, and the later failure stays at the end.
  EXPECT_EQ(std::move(later).with_context("outer").to_string(), "outer: " + kv_text + ": and then this");
}

}  // namespace
}  // namespace vantro::engine
