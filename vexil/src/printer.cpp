// Diagnostic renderings of expressions and of builder trees, bounded by a length budget.
#include <fmt/format.h>

#include "vantro/base/display.hpp"
#include "vantro/base/utf8.hpp"
#include "vexil/builder.hpp"

namespace vexil {

namespace {

// Marks output cut short by the budget or the depth limit.
constexpr std::string_view kEllipsis = "\u2026";

// Printable ASCII is quoted, with the quote and backslash escaped; any other byte prints as two
// hex digits, for example 0A.
std::string byte_form(std::uint8_t b) {
  if (b >= 0x20 && b <= 0x7E) {
    if (b == '\'' || b == '\\') return fmt::format("'\\{}'", static_cast<char>(b));
    return fmt::format("'{}'", static_cast<char>(b));
  }
  return fmt::format("{:02X}", b);
}

// Runs of members among `count` symbols, rendered by `form` and separated by ";".
template <class Has, class Form>
std::string runs_form(unsigned count, Has has, Form form) {
  // Example: with members 'a', 'b', 'c' and 'x', the output is 'a'-'c';'x'.
  std::string out;
  for (unsigned i = 0; i < count;) {
    if (!has(i)) {
      ++i;
      continue;
    }
    unsigned j = i;
    while (j + 1 < count && has(j + 1)) ++j;
    if (!out.empty()) out += ";";
    out += form(i);
    if (j > i) {
      out += "-";
      out += form(j);
    }
    i = j + 1;
  }
  return out;
}

// Replaces each invalid byte so the text can be quoted as UTF-8.
std::string lossy(std::string_view bytes) {
  return *vantro::utf8::to_valid(bytes, vantro::utf8::Policy::ReplaceEachByte);
}

}  // namespace

// Nesting deeper than 100 prints an ellipsis instead. The budget is checked only between items, so
// output can run past it by up to one item.
void ExprSet::write_expr(ExprRef e, std::string& out, std::size_t budget, std::size_t depth) const {
  if (depth > 100) {
    out += kEllipsis;
    return;
  }
  if (any_unicode_.is_valid() && e == any_unicode_) {
    out += "_";
    return;
  }
  if (any_unicode_except_newline_.is_valid() && e == any_unicode_except_newline_) {
    out += ".";
    return;
  }
  auto byte_str = [&](std::uint8_t b) {
    // With a compressed alphabet, bytes print as their symbol numbers.
    if (alphabet_.compressed) return fmt::format("s{}", alphabet_.symbol_of_byte[b]);
    return byte_form(b);
  };
  auto list_form = [&](std::span<const std::uint32_t> items, std::string_view sep) {
    // Once the budget is already used up, children are elided but the parentheses are still
    // written.
    const bool over = out.size() >= budget;
    out += "(";
    if (!items.empty()) {
      if (over) {
        out += kEllipsis;
      } else {
        for (std::size_t i = 0; i < items.size(); ++i) {
          write_expr(ExprRef{items[i]}, out, budget, depth + 1);
          if (i + 1 < items.size()) {
            if (out.size() > budget) {
              out += kEllipsis;
              break;
            }
            out += sep;
          }
        }
      }
    }
    out += ")";
  };
  Expr x = get(e);
  switch (x.tag) {
    case ExprTag::EmptyString:
      out += "\u03B5";
      return;
    case ExprTag::NoMatch:
      out += "\u2205";
      return;
    case ExprTag::Byte:
      out += byte_str(x.byte);
      return;
    case ExprTag::ByteSet: {
      out += "[";
      if (alphabet_.compressed) {
        // Marks each symbol that has at least one member byte, and prints "_" when all symbols are
        // present.
        std::vector<bool> has(alphabet_.symbol_count, false);
        for (unsigned b = 0; b < 256; ++b)
          if (byteset_has(x.words, b)) has[alphabet_.symbol_of_byte[b]] = true;
        bool all = true;
        for (bool h : has) all = all && h;
        if (all) {
          out += "_";
        } else {
          out += runs_form(alphabet_.symbol_count, [&](unsigned i) { return bool(has[i]); },
                           [](unsigned i) { return fmt::format("s{}", i); });
        }
      } else {
        out += runs_form(256, [&](unsigned i) { return byteset_has(x.words, i); },
                         [](unsigned i) { return byte_form(static_cast<std::uint8_t>(i)); });
      }
      out += "]";
      return;
    }
    case ExprTag::DecimalRemainder:
      // Only divisor and remainder are shown; scale and fractional are not printed.
      out += fmt::format("( % {} == {} )", x.divisor, x.remainder);
      return;
    case ExprTag::LookAhead: {
      out += fmt::format("(?[+{}]=", x.min);
      const std::uint32_t inner[1] = {x.a.id};
      list_form(inner, "");
      out += ")";
      return;
    }
    case ExprTag::Not: {
      out += "(\u00AC";
      const std::uint32_t inner[1] = {x.a.id};
      list_form(inner, "");
      out += ")";
      return;
    }
    case ExprTag::Repeat: {
      const std::uint32_t inner[1] = {x.a.id};
      const std::uint32_t min = x.min, max = x.max;
      list_form(inner, "");
      // The usual bounds print as +, ? or *, and any other pair prints as {min, max}.
      if (min == 1 && max == UNBOUNDED) {
        out += "+";
      } else if (min == 0 && max == 1) {
        out += "?";
      } else if (min == 0 && max == UNBOUNDED) {
        out += "*";
      } else {
        out += fmt::format("{{{}, {}}}", min, max);
      }
      return;
    }
    case ExprTag::Or:
      list_form(x.words, " | ");
      return;
    case ExprTag::And:
      list_form(x.words, " & ");
      return;
    case ExprTag::Concat:
    case ExprTag::BytePrefix:
      break;
  }
  // Concat and BytePrefix chains are flattened into one parenthesized, space-separated list by
  // walking the spine.
  out += "(";
  ExprRef cur = e;
  bool first = true;
  while (true) {
    Expr c = get(cur);
    std::optional<std::string> bytes;
    ExprRef elem = cur;
    bool last = true;
    if (c.tag == ExprTag::Concat) {
      elem = c.a;
      // A Concat head that is a single byte or a byte prefix prints as bytes, not as a nested
      // expression.
      if (auto run = byte_run(c.a)) bytes = std::string(*run);
      cur = c.b;
      last = false;
    } else if (c.tag == ExprTag::BytePrefix) {
      bytes = std::string(c.bytes);
      cur = c.b;
      last = false;
    } else if (auto run = byte_run(cur)) {
      bytes = std::string(*run);
    }
    if (out.size() > budget) {
      out += kEllipsis;
      break;
    }
    if (!first) out += " ";
    first = false;
    if (bytes) {
      // Valid UTF-8 runs print as one quoted string, skipped entirely if it would overflow the
      // budget. Other runs print byte by byte.
      if (vantro::utf8::is_valid(*bytes)) {
        const std::string q = vantro::display::quoted(*bytes);
        if (out.size() + q.size() > budget) {
          out += kEllipsis;
          break;
        }
        out += q;
      } else {
        for (std::size_t i = 0; i < bytes->size(); ++i) {
          if (i) out += " ";
          out += byte_str(static_cast<std::uint8_t>((*bytes)[i]));
        }
      }
    } else {
      write_expr(elem, out, budget, depth + 1);
    }
    if (last) break;
  }
  out += ")";
}

void ExprSet::expr_to_string(ExprRef e, std::string& out, std::size_t budget) const { write_expr(e, out, budget, 0); }

// Pre-order walk with an explicit stack. Each node pushes a closing mark before its children, and
// children go in reverse so the first prints first. Hitting max_len appends "..." and returns,
// leaving open parentheses unclosed.
void RegexAst::write_to_str(std::string& out, std::size_t max_len, const ExprSet* set) const {
  struct Item {
    const RegexAst* node;  // null: a closing mark
  };
  std::vector<Item> stack{{this}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (out.size() >= max_len) {
      out += "...";
      return;
    }
    if (!it.node) {
      out += ")";
      continue;
    }
    const RegexAst& n = *it.node;
    out += " (";
    out += kind_name(n.kind_);
    stack.push_back(Item{nullptr});
    switch (n.kind_) {
      case Kind::Repeat:
        out += fmt::format("{{{},{}}} ", n.a_, n.b_);
        break;
      case Kind::MultipleOf:
        // A nonzero b_ shows the divisor as a_ scaled by 10 to the minus b_.
        if (n.b_ == 0) {
          out += fmt::format(" % {} == 0 ", n.a_);
        } else {
          out += fmt::format(" % {}x10^-{} == 0", n.a_, n.b_);
        }
        break;
      case Kind::Regex:
      case Kind::SearchRegex:
        out += " ";
        out += regex_text_form(n.text_);
        break;
      case Kind::Literal:
        out += " ";
        out += vantro::display::quoted(n.text_);
        break;
      case Kind::ByteLiteral:
        out += " ";
        out += vantro::display::quoted(lossy(n.text_));
        break;
      case Kind::Byte:
        out += " ";
        out += byte_form(static_cast<std::uint8_t>(n.a_));
        break;
      case Kind::ByteSet:
        // A valid byte set has exactly 8 words; any other length is reported rather than read.
        if (n.words_.size() == 8) {
          out += " ";
          out += runs_form(256, [&](unsigned i) { return byteset_has(n.words_, i); },
                           [](unsigned i) { return byte_form(static_cast<std::uint8_t>(i)); });
        } else {
          out += fmt::format(" invalid byteset len: {}", n.words_.size());
        }
        break;
      case Kind::JsonQuote:
        out += " ";
        out += n.quote_.debug();
        break;
      case Kind::ExprRef:
        // With a set and a valid id, the subexpression is printed with whatever budget remains;
        // otherwise only the raw number is shown.
        if (set && set->is_valid_id(ExprRef{n.a_})) {
          std::string sub;
          set->expr_to_string(ExprRef{n.a_}, sub, max_len > out.size() ? max_len - out.size() : 0);
          out += " ";
          out += sub;
        } else {
          out += fmt::format(" {}", n.a_);
        }
        break;
      default:
        break;
    }
    for (std::size_t i = n.children_.size(); i-- > 0;) stack.push_back(Item{&n.children_[i]});
  }
}

}  // namespace vexil
