// Whether a regex syntax tree surely matches some string, decided without building it.
#include <utility>
#include <vector>

#include "json_internal.hpp"

namespace quadrel::json {

bool is_known_nonempty(const vexil::RegexAst& root) {
  using K = vexil::RegexAst::Kind;
  // Post-order over an explicit stack: (node, next child to visit); results of finished children
  // are pushed on `values`.
  struct Frame {
    const vexil::RegexAst* node;
    std::size_t next = 0;
    std::size_t base = 0;  // size of `values` when the node was entered
  };
  std::vector<Frame> stack{{&root, 0, 0}};
  std::vector<bool> values;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const K k = f.node->kind();
    const bool walks_children = k == K::Or || k == K::Concat || k == K::LookAhead || k == K::Repeat || k == K::JsonQuote;
    if (walks_children && f.next < f.node->children().size()) {
      const vexil::RegexAst* child = &f.node->children()[f.next++];
      stack.push_back(Frame{child, 0, values.size()});
      continue;
    }
    bool v = false;
    switch (k) {
      case K::EmptyString: case K::Literal: case K::ByteLiteral: case K::Byte: case K::ByteSet: case K::MultipleOf:
        v = true;
        break;
      case K::Or:
        for (std::size_t i = f.base; i < values.size(); ++i) v = v || values[i];
        break;
      case K::Concat:
        v = true;
        for (std::size_t i = f.base; i < values.size(); ++i) v = v && values[i];
        break;
      case K::LookAhead: case K::Repeat: case K::JsonQuote:
        v = values.size() > f.base && values[f.base];
        break;
      default:
        v = false;  // And, Not, NoMatch, Regex, SearchRegex, ExprRef: not decided here
    }
    values.resize(f.base);
    values.push_back(v);
    stack.pop_back();
  }
  return values.back();
}

vexil::RegexAst literal_node(std::string_view bytes) { return vexil::RegexAst::literal(std::string(bytes)); }

}  // namespace quadrel::json
