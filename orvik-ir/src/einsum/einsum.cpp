/*
 * Builds and renders Einsum diagnostics, decides which element types the operator admits and turns
 * an equation string into parsed terms. Errors are plain EinsumErrorKind records whose generic
 * fields (a to d, flag, label, location, first, second) mean what the tag says, and text() reads
 * them back per tag. EinsumError adds the normalized equation as a message prefix. Parsing runs
 * parse_einsum_equation to drop spaces, then plan_einsum splits the result into input and output
 * pieces and checks each with parse_einsum_term.
 */
#include "orvik/ir/einsum.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "orvik/ir/errors.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/base/try.hpp"

namespace orvik::ir {
namespace {

using Tag = EinsumErrorKind::Tag;

// Starts from a default-constructed kind, so fields the tag does not use keep their defaults.
EinsumErrorKind make(Tag t) {
  EinsumErrorKind k;
  k.tag = t;
  return k;
}

std::string location_text(TermLocation loc) {
  return loc.is_output ? std::string("output term") : fmt::format("input term #{}", loc.index);
}

std::string_view quantity_text(OverflowQuantity q) {
  switch (q) {
    case OverflowQuantity::InputElementCount: return "input #{} element count";
    case OverflowQuantity::OutputElementCount: return "output element count";
    case OverflowQuantity::GemmBatch: return "flattened GEMM batch";
    case OverflowQuantity::GemmM: return "flattened GEMM M";
    case OverflowQuantity::GemmK: return "flattened GEMM K";
    case OverflowQuantity::GemmN: return "flattened GEMM N";
  }
  return "";
}

}  // namespace

EinsumErrorKind EinsumErrorKind::no_inputs() { return make(Tag::NoInputs); }
EinsumErrorKind EinsumErrorKind::term_count_mismatch(std::uint64_t terms, std::uint64_t inputs) {
  auto k = make(Tag::TermCountMismatch);
  k.a = terms;
  k.b = inputs;
  return k;
}
EinsumErrorKind EinsumErrorKind::multiple_output_separators() { return make(Tag::MultipleOutputSeparators); }
EinsumErrorKind EinsumErrorKind::invalid_character(TermLocation loc, std::string character, std::uint64_t offset) {
  auto k = make(Tag::InvalidCharacter);
  k.location = loc;
  k.character = std::move(character);
  k.a = offset;
  return k;
}
EinsumErrorKind EinsumErrorKind::multiple_ellipses(TermLocation loc) {
  auto k = make(Tag::MultipleEllipses);
  k.location = loc;
  return k;
}
EinsumErrorKind EinsumErrorKind::missing_dtype(std::uint64_t input) {
  auto k = make(Tag::MissingDtype);
  k.a = input;
  return k;
}
EinsumErrorKind EinsumErrorKind::missing_shape(std::uint64_t input) {
  auto k = make(Tag::MissingShape);
  k.a = input;
  return k;
}
// flag picks which schema the message cites: Einsum-28 with BFloat16 listed when set, otherwise
// Einsum-12.
EinsumErrorKind EinsumErrorKind::dtype_not_admitted(std::uint64_t input, DataType dtype, bool bfloat16) {
  auto k = make(Tag::DtypeNotAdmitted);
  k.a = input;
  k.dtype = dtype;
  k.flag = bfloat16;
  return k;
}
EinsumErrorKind EinsumErrorKind::dtype_mismatch(std::uint64_t input, DataType dtype, DataType established) {
  auto k = make(Tag::DtypeMismatch);
  k.a = input;
  k.dtype = dtype;
  k.established = established;
  return k;
}
// a is the input, b its rank and c its named-label count. flag records an ellipsis, which changes
// the message from "does not match" to "cannot expand".
EinsumErrorKind EinsumErrorKind::rank_mismatch(std::uint64_t input, std::uint64_t rank, std::uint64_t labels,
                                               bool has_ellipsis) {
  auto k = make(Tag::RankMismatch);
  k.a = input;
  k.b = rank;
  k.c = labels;
  k.flag = has_ellipsis;
  return k;
}
// a and b describe the offending term. c and d describe the first term with an explicit ellipsis,
// which every later one must match.
EinsumErrorKind EinsumErrorKind::ellipsis_rank_mismatch(std::uint64_t term, std::uint64_t rank, std::uint64_t first_term,
                                                        std::uint64_t first_rank) {
  auto k = make(Tag::EllipsisRankMismatch);
  k.a = term;
  k.b = rank;
  k.c = first_term;
  k.d = first_rank;
  return k;
}
EinsumErrorKind EinsumErrorKind::label_count_overflow(std::uint8_t label) {
  auto k = make(Tag::LabelCountOverflow);
  k.label = label;
  return k;
}
EinsumErrorKind EinsumErrorKind::output_label_repeated(std::uint8_t label) {
  auto k = make(Tag::OutputLabelRepeated);
  k.label = label;
  return k;
}
EinsumErrorKind EinsumErrorKind::output_label_missing(std::uint8_t label) {
  auto k = make(Tag::OutputLabelMissing);
  k.label = label;
  return k;
}
EinsumErrorKind EinsumErrorKind::label_dim_mismatch(std::uint8_t label, EinsumAxisRef first, EinsumAxisRef second) {
  auto k = make(Tag::LabelDimMismatch);
  k.label = label;
  k.first = first;
  k.second = second;
  return k;
}
EinsumErrorKind EinsumErrorKind::ellipsis_broadcast(std::uint64_t index, EinsumAxisRef first, EinsumAxisRef second) {
  auto k = make(Tag::EllipsisBroadcast);
  k.a = index;
  k.first = first;
  k.second = second;
  return k;
}
EinsumErrorKind EinsumErrorKind::overflow(OverflowQuantity q, std::uint64_t input) {
  auto k = make(Tag::Overflow);
  k.quantity = q;
  k.a = input;
  return k;
}

std::string EinsumErrorKind::text() const {
  // Labels are single ASCII letter bytes, so casting to char prints them as written.
  const char lab = static_cast<char>(label);
  switch (tag) {
    case Tag::NoInputs: return "expected at least one input, found none";
    case Tag::TermCountMismatch: return fmt::format("equation has {} input terms but the node has {} inputs", a, b);
    case Tag::MultipleOutputSeparators: return "contains more than one `->` output separator";
    case Tag::InvalidCharacter:
      return fmt::format(
          "{} has invalid character `{}` at normalized byte offset {}; expected case-sensitive ASCII letters or one "
          "`...`",
          location_text(location), character, a);
    case Tag::MultipleEllipses: return fmt::format("{} contains more than one ellipsis", location_text(location));
    case Tag::MissingDtype: return fmt::format("input #{} has no available tensor dtype", a);
    case Tag::MissingShape: return fmt::format("input #{} has no available tensor shape/rank", a);
    case Tag::DtypeNotAdmitted:
      return fmt::format(
          "input #{} has dtype {}, which is not admitted by Einsum-{}; expected Uint8, Uint16, Uint32, Uint64, Int8, "
          "Int16, Int32, Int64, Float16, Float32, or Float64{}. HOW: cast every operand to a schema-supported "
          "homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required",
          a, dtype, flag ? 28 : 12, flag ? ", or BFloat16" : "");
    case Tag::DtypeMismatch:
      return fmt::format("input #{} has dtype {}, but another known input established homogeneous dtype {}", a, dtype,
                         established);
    case Tag::RankMismatch:
      return flag ? fmt::format("input #{} rank {} is smaller than its {} named labels, so `...` cannot expand", a, b, c)
                  : fmt::format("input #{} rank {} does not match its {} equation labels", a, b, c);
    case Tag::EllipsisRankMismatch:
      return fmt::format(
          "input term #{} explicit ellipsis has expansion rank {}, but input term #{} explicit ellipsis has expansion "
          "rank {}; ONNX Einsum requires every explicit ellipsis to represent the same number of dimensions",
          a, b, c, d);
    case Tag::LabelCountOverflow: return fmt::format("occurrence count for label `{}` overflowed", lab);
    case Tag::OutputLabelRepeated: return fmt::format("output label `{}` appears more than once", lab);
    case Tag::OutputLabelMissing: return fmt::format("output label `{}` does not appear in any input", lab);
    case Tag::LabelDimMismatch:
      return fmt::format("label `{}` requires equal dimensions, but input #{} axis {} is {} and input #{} axis {} is {}",
                         lab, first.input, first.axis, first.extent, second.input, second.axis, second.extent);
    case Tag::EllipsisBroadcast:
      return fmt::format("ellipsis axis #{} cannot broadcast input #{} axis {} ({}) with input #{} axis {} ({})", a,
                         first.input, first.axis, first.extent, second.input, second.axis, second.extent);
    // InputElementCount is formatted here so the input number appears. The other quantities need
    // no number and come from quantity_text.
    case Tag::Overflow: {
      std::string q = quantity == OverflowQuantity::InputElementCount ? fmt::format("input #{} element count", a)
                                                                      : std::string(quantity_text(quantity));
      return fmt::format("{} overflows `usize`; use smaller dimensions", q);
    }
  }
  // Reached only when tag holds a value outside the enumerators; the text is then empty.
  return {};
}

EinsumError EinsumError::opset_error(std::string equation, std::int64_t opset) {
  EinsumError e;
  e.variant = Variant::Opset;
  e.equation = std::move(equation);
  e.opset = opset;
  return e;
}

// Opset errors ignore kind. All others show the equation followed by the kind's text, e.g. Einsum
// equation `ij,jk->ik`: output label `z` does not appear in any input.
std::string EinsumError::message() const {
  if (variant == Variant::Opset)
    return fmt::format(
        "Einsum equation `{}`: effective ai.onnx opset {} predates Einsum-12; HOW: export this node with ai.onnx opset "
        ">= 12",
        equation, opset);
  return fmt::format("Einsum equation `{}`: {}", equation, kind.text());
}

std::string einsum_opset_error_display(const EinsumError& e) { return e.message(); }

EinsumError einsum_new_operand(std::string_view equation, EinsumErrorKind kind) {
  EinsumError e;
  e.equation = std::string(equation);
  e.kind = std::move(kind);
  return e;
}

// Replaces the tag but keeps every data field of kind, so the text reuses the values packed for
// the original tag.
EinsumError einsum_new_operand_with_kind(std::string_view equation, EinsumErrorKind kind, EinsumErrorKind::Tag tag) {
  kind.tag = tag;
  return einsum_new_operand(equation, std::move(kind));
}

std::string einsum_opset_unavailable_message(std::int64_t opset) {
  return fmt::format("ai.onnx opset {} cannot select Einsum: the operator was introduced in opset 12", opset);
}

// Admits codes 1–7 and 10–13, and code 16 only when the caller allows BFloat16. einsum_dtype_code
// passes true, so it accepts 16 whatever the opset.
bool einsum_dtype_admitted(DataType t, bool bfloat16_admitted) {
  auto c = code(t);
  return (c >= 1 && c <= 7) || (c >= 10 && c <= 13) || (c == 16 && bfloat16_admitted);
}

EinsumDtypeInfo einsum_dtype_code(DataType t) {
  if (!einsum_dtype_admitted(t, true))
    throw InvariantViolation(
        "internal error: entered unreachable code: schema validation admits only Einsum numeric dtypes");
  // Float16 and BFloat16 are computed in Float32, and every other admitted type computes in
  // itself. integer holds for all admitted types except Float32, Float64 and the two reduced ones.
  // E.g. Int8 gives compute Int8 with integer true, and Float16 gives compute Float32 with integer
  // false and reduced true.
  const bool reduced = t == DataType::Float16 || t == DataType::BFloat16;
  const bool integer = t != DataType::Float32 && t != DataType::Float64 && !reduced;
  const DataType compute = reduced ? DataType::Float32 : t;
  return {t, compute, compute, integer, reduced};
}

// Removes only the space character. Tabs and other whitespace stay and are then rejected by
// parse_einsum_term as invalid characters.
std::string parse_einsum_equation(std::string_view equation) {
  std::string out;
  out.reserve(equation.size());
  for (char c : equation)
    if (c != ' ') out += c;
  return out;
}

// Scans left to right. Letters go to the list before or after the ellipsis depending on whether
// `...` has been seen, so `ab...c` yields before {a,b}, an ellipsis and after {c}. An empty term
// yields no labels and no ellipsis.
std::expected<EinsumTerm, EinsumError> parse_einsum_term(std::string_view normalized, std::string_view term,
                                                          TermLocation location) {
  EinsumTerm t;
  std::size_t i = 0;
  while (i < term.size()) {
    unsigned char c = static_cast<unsigned char>(term[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      (t.has_ellipsis ? t.labels_after_ellipsis : t.labels_before_ellipsis).push_back(c);
      i += 1;
    } else if (term.size() - i >= 3 && term.substr(i, 3) == "...") {
      if (t.has_ellipsis) return std::unexpected(einsum_new_operand(normalized, EinsumErrorKind::multiple_ellipses(location)));
      t.has_ellipsis = true;
      i += 3;
    } else {
      // Reached by any other byte, including a lone `.` or `..`, since only exactly three dots
      // form an ellipsis. It decodes a whole UTF-8 code point, so a multibyte character shows
      // intact, and the offset given is i, counted from the start of this term.
      std::size_t j = i;
      char32_t ch = vantro::utf8::next(term, j);
      std::string shown;
      vantro::utf8::append(shown, ch);
      return std::unexpected(
          einsum_new_operand(normalized, EinsumErrorKind::invalid_character(location, std::move(shown), i)));
    }
  }
  return t;
}

std::expected<ParsedEquation, EinsumError> plan_einsum(std::string_view normalized, std::size_t input_count) {
  // With no inputs, this error comes before any syntax check of the equation.
  if (input_count == 0) return std::unexpected(einsum_new_operand(normalized, EinsumErrorKind::no_inputs()));
  std::size_t matches = 0, pos = std::string_view::npos;
  // Counts non-overlapping `->` pairs and keeps the first one's position. A lone `-` or `>` stays
  // in a term and is rejected there as invalid.
  for (std::size_t i = 0; i + 1 < normalized.size();) {
    if (normalized[i] == '-' && normalized[i + 1] == '>') {
      if (matches++ == 0) pos = i;
      i += 2;
    } else {
      i += 1;
    }
  }
  if (matches >= 2) return std::unexpected(einsum_new_operand(normalized, EinsumErrorKind::multiple_output_separators()));
  // With no arrow, the whole string is the input side and output_term stays empty, meaning the
  // output is implicit.
  std::string_view left = matches ? normalized.substr(0, pos) : normalized;
  std::vector<std::string_view> pieces;
  // Splits on every comma and keeps empty pieces: `ab,,c` gives three terms with an empty middle
  // one, and an empty left side gives one empty term.
  for (std::size_t start = 0;;) {
    auto comma = left.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(left.substr(start));
      break;
    }
    pieces.push_back(left.substr(start, comma - start));
    start = comma + 1;
  }
  // The term count must equal the node's input count, e.g. `ij,jk->ik` with two inputs gives the
  // pieces `ij` and `jk`.
  if (pieces.size() != input_count)
    return std::unexpected(
        einsum_new_operand(normalized, EinsumErrorKind::term_count_mismatch(pieces.size(), input_count)));
  ParsedEquation parsed;
  // Input terms are parsed in order before the output term, which is the text after the first
  // `->`.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    VANTRO_TRY_ASSIGN(auto term, parse_einsum_term(normalized, pieces[i], TermLocation::input(i)));
    parsed.input_terms.push_back(std::move(term));
  }
  if (matches) {
    VANTRO_TRY_ASSIGN(auto out, parse_einsum_term(normalized, normalized.substr(pos + 2), TermLocation::output()));
    parsed.output_term = std::move(out);
  }
  return parsed;
}

// Returns the extents only when every dim is known; one unknown dim makes the whole result empty.
// An empty dims span gives an empty vector.
std::optional<std::vector<std::int64_t>> collect_einsum_terms(std::span<const Dim> dims) {
  std::vector<std::int64_t> out;
  out.reserve(dims.size());
  for (const Dim& d : dims) {
    if (!d.is_known()) return std::nullopt;
    out.push_back(d.extent());
  }
  return out;
}

}  // namespace orvik::ir
