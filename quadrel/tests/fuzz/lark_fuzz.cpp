// Fuzz target: Lark grammar text through the lexer, the parser and the compiler into a fresh
// builder; nested %json values go to a stand-in schema compiler that accepts anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lark/lark.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quadrel::lark::JsonSchemaCompiler json = [](quadrel::GrammarBuilder& b, const vantro::document::Value&,
                                              const quadrel::JsonCompileOptions&) -> quadrel::Result<quadrel::SymIdx> {
    auto s = b.begin_grammar(quadrel::QuadrelOptions{}, vexil::RegexAst::no_match());
    if (!s) return s;
    auto n = b.literal("{}");
    if (!n) return std::unexpected(n.error());
    if (auto r = b.set_placeholder(*b.start_node(), *n); !r) return std::unexpected(r.error());
    return s;
  };
  quadrel::GrammarBuilder b(std::nullopt, quadrel::EarleyLimits{});
  auto r = quadrel::lark::compile_lark_text(b, text, json);
  if (!r) (void)r.error().display().size();
  return 0;
}
