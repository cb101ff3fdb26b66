// Parameters of parametric rules: a 64-bit value per parse item, bit-range references into it,
// expressions computing a child's value from its parent's, and conditions guarding rules.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quadrel {

using ParamValue = std::uint64_t;

struct ParamRef {
  std::uint8_t start = 0;  // below 64
  std::uint8_t end = 64;   // above start, at most 64

  std::uint32_t width() const { return static_cast<std::uint32_t>(end - start); }
  ParamValue field(ParamValue v) const {
    const ParamValue shifted = v >> start;
    return width() >= 64 ? shifted : shifted & ((ParamValue{1} << width()) - 1);
  }
  ParamValue mask() const { return width() >= 64 ? ~ParamValue{0} : (ParamValue{1} << width()) - 1; }
  std::string text() const;
  bool operator==(const ParamRef&) const = default;
};

std::string param_value_text(ParamValue v);

struct ParamExpr {
  enum class Kind : std::uint8_t { Null, Const, Incr, Decr, BitOr, BitAnd, SelfRef };
  Kind kind = Kind::Null;
  ParamValue value = 0;  // Const, BitOr, BitAnd
  ParamRef ref;          // Incr, Decr

  static ParamExpr null() { return {}; }
  static ParamExpr constant(ParamValue k) { return {Kind::Const, k, {}}; }
  static ParamExpr incr(ParamRef r) { return {Kind::Incr, 0, r}; }
  static ParamExpr decr(ParamRef r) { return {Kind::Decr, 0, r}; }
  static ParamExpr bit_or(ParamValue k) { return {Kind::BitOr, k, {}}; }
  static ParamExpr bit_and(ParamValue k) { return {Kind::BitAnd, k, {}}; }
  static ParamExpr self_ref() { return {Kind::SelfRef, 0, {}}; }

  ParamValue apply(ParamValue parent) const;
  std::string text() const;
  bool operator==(const ParamExpr&) const = default;
};

// A condition tree stored flat in post-order (children before their parent, the root last), so
// copies, comparisons, evaluation and printing need no recursion.
class ParamCond {
 public:
  enum class Kind : std::uint8_t {
    True, NE, EQ, LE, LT, GE, GT,
    BitCountNE, BitCountEQ, BitCountLE, BitCountLT, BitCountGE, BitCountGT,
    And, Or, Not,
  };

  ParamCond() : nodes_{Node{}} {}
  static ParamCond always() { return {}; }
  static ParamCond compare(Kind k, ParamRef r, ParamValue v);
  static ParamCond bit_count(Kind k, ParamRef r, std::uint8_t n);
  static ParamCond and_(ParamCond a, const ParamCond& b) { return join(Kind::And, std::move(a), &b); }
  static ParamCond or_(ParamCond a, const ParamCond& b) { return join(Kind::Or, std::move(a), &b); }
  static ParamCond not_(ParamCond a) { return join(Kind::Not, std::move(a), nullptr); }

  Kind kind() const { return nodes_.back().kind; }
  bool is_atom() const { return kind() != Kind::True && kind() != Kind::And && kind() != Kind::Or && kind() != Kind::Not; }
  // The operands of And and Or (0 and 1) and of Not (0), as conditions of their own.
  ParamCond operand(int which) const;
  bool is_true() const { return kind() == Kind::True; }
  bool eval(ParamValue v) const;
  std::string text() const;
  std::size_t hash() const;
  bool operator==(const ParamCond&) const = default;

 private:
  struct Node {
    Kind kind = Kind::True;
    ParamRef ref;
    ParamValue value = 0;
    std::uint32_t a = 0, b = 0;  // children (indices into nodes_)
    bool operator==(const Node&) const = default;
  };
  static ParamCond join(Kind k, ParamCond a, const ParamCond* b);
  std::vector<Node> nodes_;
};

}  // namespace quadrel
