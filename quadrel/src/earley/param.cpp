/*
 * Parameter values are bit fields of one integer: ParamRef picks a run of bits, and ParamExpr
 * rewrites a whole value by a constant, a saturating step of one field, a bitwise or/and, or
 * identity. ParamCond tests a value with comparisons and bit counts over fields, joined by
 * and/or/not. It stores its tree as a post-order node vector whose last node is the root, and
 * children are referred to by index. join builds trees bottom-up and operand takes them apart,
 * while eval, text and hash all walk the same vector.
 */
#include "quadrel/param.hpp"

#include <bit>

#include <fmt/format.h>

#include "vantro/base/hash.hpp"

namespace quadrel {

std::string ParamRef::text() const {
  // A ref spanning start 0 to end 64 covers the whole value and prints as "_". Any other ref
  // prints its bounds, e.g. "[4:8]".
  if (start == 0 && end == 64) return "_";
  return fmt::format("[{}:{}]", start, end);
}

std::string param_value_text(ParamValue v) { return fmt::format("0x{:x}", v); }

ParamValue ParamExpr::apply(ParamValue v) const {
  switch (kind) {
    case Kind::Null: return 0;
    case Kind::Const: return value;
    // Saturating increment of one field: 1 << start adds one to that field alone, and a field
    // already at its mask stays put, so no carry spills into the bits above. For [4:8] with field
    // 0x3 the value grows by 0x10; with field 0xF it is returned unchanged.
    case Kind::Incr: return ref.field(v) == ref.mask() ? v : v + (ParamValue{1} << ref.start);
    // Mirror of Incr: a zero field is left as it is, so the subtraction never borrows from the
    // bits above the field.
    case Kind::Decr: return ref.field(v) == 0 ? v : v - (ParamValue{1} << ref.start);
    case Kind::BitOr: return v | value;
    case Kind::BitAnd: return v & value;
    case Kind::SelfRef: return v;
  }
  return 0;
}

std::string ParamExpr::text() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Const: return param_value_text(value);
    case Kind::Incr: return fmt::format("incr({})", ref.text());
    case Kind::Decr: return fmt::format("decr({})", ref.text());
    case Kind::BitOr:
      // A mask with one set bit prints as that bit's index, e.g. 0x20 gives set_bit(5).
      if (std::popcount(value) == 1) return fmt::format("set_bit({})", std::countr_zero(value));
      return fmt::format("bit_or({})", param_value_text(value));
    case Kind::BitAnd:
      // 63 set bits means a mask that clears a single bit, and countr_one finds it; e.g. ~0x4
      // gives clear_bit(2).
      if (std::popcount(value) == 63) return fmt::format("clear_bit({})", std::countr_one(value));
      return fmt::format("bit_and({})", param_value_text(value));
    case Kind::SelfRef: return "_";
  }
  return "";
}

ParamCond ParamCond::compare(Kind k, ParamRef r, ParamValue v) {
  ParamCond c;
  // Overwrites slot 0 of a default-constructed condition, so the result is a one-node tree whose
  // leaf is also its root.
  c.nodes_[0] = Node{k, r, v, 0, 0};
  return c;
}

ParamCond ParamCond::bit_count(Kind k, ParamRef r, std::uint8_t n) {
  ParamCond c;
  c.nodes_[0] = Node{k, r, n, 0, 0};
  return c;
}

ParamCond ParamCond::join(Kind k, ParamCond a, const ParamCond* b) {
  ParamCond c = std::move(a);
  // The new root's first child is a's root, which is the last of a's nodes.
  Node top{k, {}, 0, static_cast<std::uint32_t>(c.nodes_.size() - 1), 0};
  if (b) {
    const auto off = static_cast<std::uint32_t>(c.nodes_.size());
    // b's nodes go after a's, so every index they hold is shifted by a's size. E.g. a of 3 nodes
    // and a one-node b put b's leaf at 3, set top.b to 3 and place the root at 4. Without b, as
    // for Not, top.b stays 0.
    for (Node n : b->nodes_) {
      n.a += off;
      n.b += off;
      c.nodes_.push_back(n);
    }
    top.b = static_cast<std::uint32_t>(c.nodes_.size() - 1);
  }
  c.nodes_.push_back(top);
  return c;
}

ParamCond ParamCond::operand(int which) const {
  const Node& top = nodes_.back();
  // which picks the root's first (0) or second child; the copy is the contiguous run that ends at
  // that child.
  const std::uint32_t root = which == 0 ? top.a : top.b;
  // In post-order a subtree is the run from its leftmost leaf to its root.
  std::uint32_t first = root;
  while (true) {
    const Node& n = nodes_[first];
    if (n.kind == Kind::And || n.kind == Kind::Or || n.kind == Kind::Not) {
      first = n.a;
    } else {
      break;
    }
  }
  ParamCond c;
  c.nodes_.assign(nodes_.begin() + first, nodes_.begin() + root + 1);
  // Rebases child indices so the copy starts at 0. Leaves are left as they are, and Not rebases
  // only a.
  for (Node& n : c.nodes_) {
    if (n.kind == Kind::And || n.kind == Kind::Or || n.kind == Kind::Not) {
      n.a -= first;
      if (n.kind != Kind::Not) n.b -= first;
    }
  }
  return c;
}

bool ParamCond::eval(ParamValue v) const {
  // Post-order: every child's answer is known before its parent's. Conditions have no effects,
  // so evaluating both operands gives the short-circuit answer.
  std::vector<bool> r(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    const ParamValue f = n.ref.field(v);
    const auto bits = static_cast<ParamValue>(std::popcount(f));
    switch (n.kind) {
      case Kind::True: r[i] = true; break;
      case Kind::NE: r[i] = f != n.value; break;
      case Kind::EQ: r[i] = f == n.value; break;
      case Kind::LE: r[i] = f <= n.value; break;
      case Kind::LT: r[i] = f < n.value; break;
      case Kind::GE: r[i] = f >= n.value; break;
      case Kind::GT: r[i] = f > n.value; break;
      case Kind::BitCountNE: r[i] = bits != n.value; break;
      case Kind::BitCountEQ: r[i] = bits == n.value; break;
      case Kind::BitCountLE: r[i] = bits <= n.value; break;
      case Kind::BitCountLT: r[i] = bits < n.value; break;
      case Kind::BitCountGE: r[i] = bits >= n.value; break;
      case Kind::BitCountGT: r[i] = bits > n.value; break;
      case Kind::And: r[i] = r[n.a] && r[n.b]; break;
      case Kind::Or: r[i] = r[n.a] || r[n.b]; break;
      case Kind::Not: r[i] = !r[n.a]; break;
    }
  }
  return r.back();
}

std::string ParamCond::text() const {
  // Written from the root down with an explicit stack of nodes and closing texts.
  std::string out;
  struct Item {
    std::uint32_t node;
    const char* literal;  // when set, append it instead of a node
  };
  std::vector<Item> stack{{static_cast<std::uint32_t>(nodes_.size() - 1), nullptr}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.literal) {
      out += it.literal;
      continue;
    }
    const Node& n = nodes_[it.node];
    const std::string r = n.ref.text(), k = param_value_text(n.value);
    auto cmp = [&](const char* name) { out += fmt::format("{}({}, {})", name, r, k); };
    auto cnt = [&](const char* name) { out += fmt::format("{}({}, {})", name, r, n.value); };
    switch (n.kind) {
      case Kind::True: out += "true"; break;
      case Kind::NE: cmp("ne"); break;
      case Kind::EQ:
        // A one-bit ref reads as a bit test, and a field of all zeros or all ones gets its own
        // name; e.g. [3:4] equal to 1 prints bit_set(3).
        if (n.ref.width() == 1 && n.value == 0) {
          out += fmt::format("bit_clear({})", n.ref.start);
        } else if (n.ref.width() == 1 && n.value == 1) {
          out += fmt::format("bit_set({})", n.ref.start);
        } else if (n.value == 0) {
          out += fmt::format("is_zeros({})", r);
        } else if (n.value == n.ref.mask()) {
          out += fmt::format("is_ones({})", r);
        } else {
          cmp("eq");
        }
        break;
      case Kind::LE: cmp("le"); break;
      case Kind::LT: cmp("lt"); break;
      case Kind::GE: cmp("ge"); break;
      case Kind::GT: cmp("gt"); break;
      case Kind::BitCountNE: cnt("bit_count_ne"); break;
      case Kind::BitCountEQ: cnt("bit_count_eq"); break;
      case Kind::BitCountLE: cnt("bit_count_le"); break;
      case Kind::BitCountLT: cnt("bit_count_lt"); break;
      case Kind::BitCountGE: cnt("bit_count_ge"); break;
      case Kind::BitCountGT: cnt("bit_count_gt"); break;
      case Kind::And:
      case Kind::Or:
        out += n.kind == Kind::And ? "and(" : "or(";
        // Items pop in reverse of push order, so pushing ")", b, ", ", a prints a, then ", ", then
        // b, then ")", e.g. and(eq([0:8], 0x3), not(true)).
        stack.push_back({0, ")"});
        stack.push_back({n.b, nullptr});
        stack.push_back({0, ", "});
        stack.push_back({n.a, nullptr});
        break;
      case Kind::Not:
        out += "not(";
        stack.push_back({0, ")"});
        stack.push_back({n.a, nullptr});
        break;
    }
  }
  return out;
}

std::size_t ParamCond::hash() const {
  vantro::base::Hasher h;
  for (const Node& n : nodes_) {
    // Each node adds its kind, its bounds packed as start << 8 | end, its value, and both child
    // indices packed into one word, in vector order. Equal node vectors therefore hash alike.
    h.add(std::uint64_t(n.kind)).add(std::uint64_t(n.ref.start) << 8 | n.ref.end);
    h.add(n.value).add(std::uint64_t(n.a) << 32 | n.b);
  }
  return h.finish();
}

}  // namespace quadrel
