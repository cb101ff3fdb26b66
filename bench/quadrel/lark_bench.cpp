// Lark compile time of a realistic grammar (a small scripting language with JSON literals): text
// to symbols and lexemes in a fresh builder. Baseline: lexing the same text alone, the pass every
// compile begins with; the parse is shown as a further figure.
#include <string>

#include "bench_harness.hpp"
#include "lark/lark.hpp"

namespace {

// The raw-string delimiter `LARK` lets the grammar contain quotes, backslashes and `)"` unescaped.
constexpr const char* kGrammar = R"LARK(
// A small scripting language.
start: statement*

?statement: assignment ";"
          | "if" expr block ("elif" expr block)* ["else" block]
          | "while" expr block
          | "for" NAME "in" expr block
          | "def" NAME "(" [params] ")" block
          | "return" [expr] ";"
          | expr ";"
block: "{" statement* "}"
params: NAME ("," NAME)*
assignment: target ("=" | "+=" | "-=" | "*=" | "/=") expr
target: NAME ("." NAME | "[" expr "]")*

?expr: or_expr ("if" or_expr "else" expr)?
?or_expr: and_expr ("or" and_expr)*
?and_expr: not_expr ("and" not_expr)*
?not_expr: "not" not_expr | comparison
?comparison: sum (COMP_OP sum)*
?sum: product (("+" | "-") product)*
?product: unary (("*" | "/" | "%" | "//") unary)*
?unary: ("-" | "+") unary | power
?power: call ("**" unary)?
?call: atom ("(" [args] ")" | "." NAME | "[" expr "]")*
args: expr ("," expr)* [","]
?atom: NAME | number | string | "(" expr ")" | list | dict | "true" | "false" | "null"
list: "[" [expr ("," expr)* [","]] "]"
dict: "{" [pair ("," pair)* [","]] "}"
pair: (string | NAME) ":" expr
number: DEC_NUMBER | HEX_NUMBER | FLOAT_NUMBER
string: STRING | LONG_STRING

COMP_OP: "==" | "!=" | "<" | ">" | "<=" | ">=" | "in" | "is"
NAME: /[a-zA-Z_][a-zA-Z0-9_]*/ & ~("if" | "elif" | "else" | "while" | "for" | "def" | "return" | "and" | "or" | "not")
DEC_NUMBER: "0" | "1".."9" DIGIT*
HEX_NUMBER: "0" ("x" | "X") HEXDIGIT+
FLOAT_NUMBER: (INT "." INT? | "." INT) (("e" | "E") ["+" | "-"] INT)?
STRING: /"([^"\\\n]|\\.)*"/ | /'([^'\\\n]|\\.)*'/
LONG_STRING: "\"\"\"" ~/[\s\S]*"""[\s\S]*/ "\"\"\""
COMMENT: /#[^\n]*/

%import common.DIGIT
%import common.HEXDIGIT
%import common.INT
%import common.WS
%ignore WS
%ignore COMMENT
)LARK";

}  // namespace

int main() {
  using namespace vantro::bench;
  // The grammar is copied into a std::string once, outside every timed region.
  const std::string text = kGrammar;
  std::size_t symbols = 0, lexemes = 0;
  // Each run compiles into a fresh `GrammarBuilder`, so no symbols or lexemes carry over between
  // runs. A failed compile aborts the whole benchmark. `symbols` and `lexemes` are overwritten on
  // every run, so the last run's counts are the ones reported.
  const double compile = best_seconds(7, [&] {
    quadrel::GrammarBuilder b(std::nullopt, quadrel::EarleyLimits{});
    auto r = quadrel::lark::compile_lark_text(b, text);
    if (!r) std::abort();
    symbols = b.grammar().symbols().size();
    lexemes = b.lexer_spec().lexemes().size();
  });
  // Parse and lex are timed on their own, seven runs each, over the same text; their results go to
  // `keep`.
  const double parse = best_seconds(7, [&] { keep(quadrel::lark::parse_lark(text)); });
  const double lex = best_seconds(7, [&] { keep(quadrel::lark::lex_lark(text)); });
  // Seconds are converted to ms by multiplying by 1e3, and the compile time is reported against
  // lexing as the baseline, with the parse time as a further field.
  Report("quadrel-lark", "compile_script_grammar", compile * 1e3, "ms")
      .baseline("lex_same_text", lex * 1e3)
      .field("parse_ms", parse * 1e3)
      .field("bytes", static_cast<double>(text.size()))
      .field("symbols", static_cast<double>(symbols))
      .field("lexemes", static_cast<double>(lexemes))
      .print();
  return 0;
}
