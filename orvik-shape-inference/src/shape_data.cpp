/*
 * Supplies debug text for dims and TypeInfo, structural equality of TypeInfo, the ShapeData
 * constructors and constant extraction, and the SymbolTable that numbers symbols and lowers
 * DimExpr into ir::Dim. Lowering interns compound expressions so that equal ones share one symbol,
 * and records which symbols each derived symbol depends on. Values it cannot express as a
 * non-negative known extent become fresh symbols, which are also listed in opaque_.
 */
#include <fmt/format.h>

#include "orvik/shape/types.hpp"

namespace orvik::shape {

std::string debug_dims(const std::vector<DimExpr>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i].debug();
  }
  return s + "]";
}

std::string TypeInfo::debug() const {
  struct Printer {
    std::string operator()(const TensorType& t) const {
      // The doubled braces are fmt escapes and print as single braces.
      return fmt::format("Tensor(TensorType {{ dtype: {}, shape: {} }})", t.dtype,
                         t.shape ? "Some(" + debug_dims(*t.shape) + ")" : std::string("None"));
    }
    std::string operator()(const SequenceType& s) const { return "Sequence(" + s.element->debug() + ")"; }
    std::string operator()(const OptionalType& o) const { return "Optional(" + o.inner->debug() + ")"; }
    std::string operator()(const MapType& m) const {
      return fmt::format("Map({}, {})", m.key, m.value->debug());
    }
  };
  return std::visit(Printer{}, kind);
}

bool operator==(const TypeInfo& a, const TypeInfo& b) {
  // Comparing the alternative index first guarantees that b's accessor of the same kind is
  // non-null in the checks below.
  if (a.kind.index() != b.kind.index()) return false;
  if (auto* t = a.as_tensor()) return *t == *b.as_tensor();
  if (auto* s = a.as_sequence()) return *s->element == *b.as_sequence()->element;
  if (auto* o = a.as_optional()) return *o->inner == *b.as_optional()->inner;
  const MapType& x = *a.as_map();
  const MapType& y = *b.as_map();
  return x.key == y.key && *x.value == *y.value;
}

// A scalar has an empty shape and exactly one value, whereas vector records one shape entry equal
// to the value count.
ShapeData ShapeData::scalar(DataType dtype, DimExpr value) {
  ShapeData d;
  d.values.push_back(std::move(value));
  d.dtype = dtype;
  return d;
}

ShapeData ShapeData::vector(DataType dtype, std::vector<DimExpr> values) {
  ShapeData d;
  d.shape.push_back(static_cast<std::int64_t>(values.size()));
  d.values = std::move(values);
  d.dtype = dtype;
  return d;
}

std::optional<std::vector<std::int64_t>> ShapeData::constants() const {
  // Float data never yields integers. An empty value list gives an empty vector, not nullopt.
  if (floats) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const DimExpr& v : values) {
    auto c = v.as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

SymbolId SymbolTable::fresh_id() {
  const std::uint32_t id = next_;
  // Once next_ reaches UINT32_MAX it stops advancing, so every later call returns that same id.
  if (next_ != UINT32_MAX) ++next_;
  symbols_.push_back(id);
  return SymbolId(id);
}

DimExpr SymbolTable::fresh_dim() { return DimExpr::symbol(fresh_id().index); }

ir::Dim SymbolTable::lower_dim(const DimExpr& e) {
  auto opaque_symbol = [this] {
    SymbolId id = fresh_id();
    opaque_.push_back(id.index);
    return ir::Dim::symbolic(id);
  };
  // This check must come before the empty-terms test, because an overflowed expression also has no
  // terms.
  if (e.overflow()) return opaque_symbol();
  if (e.terms().empty()) return ir::Dim::known(0);
  if (auto c = e.as_constant()) return *c >= 0 ? ir::Dim::known(*c) : opaque_symbol();
  if (auto s = e.as_symbol()) return ir::Dim::symbolic(SymbolId(*s));
  SymbolIdValue id;
  // Interning gives equal compound expressions one shared symbol id.
  if (auto it = interned_.find(e); it != interned_.end()) {
    id = it->second;
  } else {
    id = fresh_id().index;
    interned_.emplace(e, id);
  }
  record_derivation(id, e);
  return ir::Dim::symbolic(SymbolId(id));
}

void SymbolTable::record_derivation(SymbolIdValue derived, const DimExpr& e) {
  // Runs on every lowering of a compound expression, including interned hits, and skips
  // self-edges.
  for (SymbolIdValue s : e.symbols())
    if (s != derived) derivations_.emplace_back(derived, s);
}

}  // namespace orvik::shape
