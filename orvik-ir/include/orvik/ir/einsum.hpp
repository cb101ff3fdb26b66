// Einsum equations: normalization, parsing, the semantic plan of an equation over the operands'
// extents, its lowering (view, diagonal view, reduce, GEMM or a contraction tree) and the error
// type every stage reports through. Planning reads labels and extents only, never tensor data.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik/ir/dim.hpp"
#include "orvik/ir/dtype.hpp"

namespace orvik::ir {

// One term of an equation, with labels kept as bytes and split around the ellipsis. For "ab...c"
// the labels before the ellipsis are {a, b}, the label after it is {c}, has_ellipsis is true and
// named_labels() is 3, because ellipsis axes are not counted.
struct EinsumTerm {
  std::vector<std::uint8_t> labels_before_ellipsis;
  std::vector<std::uint8_t> labels_after_ellipsis;
  bool has_ellipsis = false;
  std::size_t named_labels() const { return labels_before_ellipsis.size() + labels_after_ellipsis.size(); }
  friend bool operator==(const EinsumTerm&, const EinsumTerm&) = default;
};

// Input terms appear in operand order.
struct ParsedEquation {
  std::vector<EinsumTerm> input_terms;
  std::optional<EinsumTerm> output_term;  // absent: implicit output
};

// index is meaningful only for input terms; output() fixes it at 0.
struct TermLocation {
  bool is_output = false;
  std::uint64_t index = 0;  // input index
  static TermLocation input(std::uint64_t i) { return {false, i}; }
  static TermLocation output() { return {true, 0}; }
};

// Names the quantity that exceeded its range in an Overflow error.
enum class OverflowQuantity : std::uint8_t { InputElementCount, OutputElementCount, GemmBatch, GemmM, GemmK, GemmN };

// One axis occurrence named in a mismatch message.
struct EinsumAxisRef {
  // Operand index, axis position within that operand, and the extent found there.
  std::uint64_t input = 0;
  std::uint64_t axis = 0;
  std::uint64_t extent = 0;
};

// A flat tagged record rather than a variant. Each named constructor sets the tag and the fields
// its parameters name, and the other fields keep their defaults.
struct EinsumErrorKind {
  enum class Tag : std::uint8_t {
    NoInputs,
    TermCountMismatch,
    MultipleOutputSeparators,
    InvalidCharacter,
    MultipleEllipses,
    MissingDtype,
    MissingShape,
    DtypeNotAdmitted,
    DtypeMismatch,
    RankMismatch,
    EllipsisRankMismatch,
    LabelCountOverflow,
    OutputLabelRepeated,
    OutputLabelMissing,
    LabelDimMismatch,
    EllipsisBroadcast,
    Overflow,
  };
  Tag tag = Tag::NoInputs;
  // Payload; which fields matter depends on the tag (see einsum.cpp's message table).
  std::uint64_t a = 0, b = 0, c = 0, d = 0;  // counts, indices, ranks
  TermLocation location;
  std::string character;  // InvalidCharacter
  std::uint8_t label = 0;
  DataType dtype = DataType::Undefined, established = DataType::Undefined;
  bool flag = false;  // has_ellipsis (RankMismatch), bfloat16 admitted (DtypeNotAdmitted)
  // The two conflicting axis occurrences passed to label_dim_mismatch and ellipsis_broadcast.
  EinsumAxisRef first, second;
  OverflowQuantity quantity = OverflowQuantity::InputElementCount;

  static EinsumErrorKind no_inputs();
  static EinsumErrorKind term_count_mismatch(std::uint64_t terms, std::uint64_t inputs);
  static EinsumErrorKind multiple_output_separators();
  static EinsumErrorKind invalid_character(TermLocation loc, std::string character, std::uint64_t offset);
  static EinsumErrorKind multiple_ellipses(TermLocation loc);
  static EinsumErrorKind missing_dtype(std::uint64_t input);
  static EinsumErrorKind missing_shape(std::uint64_t input);
  static EinsumErrorKind dtype_not_admitted(std::uint64_t input, DataType dtype, bool bfloat16);
  static EinsumErrorKind dtype_mismatch(std::uint64_t input, DataType dtype, DataType established);
  static EinsumErrorKind rank_mismatch(std::uint64_t input, std::uint64_t rank, std::uint64_t labels, bool has_ellipsis);
  // Takes the offending term and its rank together with the term and rank it is compared against.
  static EinsumErrorKind ellipsis_rank_mismatch(std::uint64_t term, std::uint64_t rank, std::uint64_t first_term,
                                                std::uint64_t first_rank);
  static EinsumErrorKind label_count_overflow(std::uint8_t label);
  static EinsumErrorKind output_label_repeated(std::uint8_t label);
  static EinsumErrorKind output_label_missing(std::uint8_t label);
  static EinsumErrorKind label_dim_mismatch(std::uint8_t label, EinsumAxisRef first, EinsumAxisRef second);
  static EinsumErrorKind ellipsis_broadcast(std::uint64_t index, EinsumAxisRef first, EinsumAxisRef second);
  // input defaults to 0 when the caller gives none.
  static EinsumErrorKind overflow(OverflowQuantity q, std::uint64_t input = 0);

  std::string text() const;  // the part after "Einsum equation `{}`: "
};

// The Opset variant carries the opset number, and the Invalid variant carries kind. Both keep the
// normalized equation text for the message.
struct EinsumError {
  enum class Variant : std::uint8_t { Opset, Invalid };
  Variant variant = Variant::Invalid;
  std::string equation;  // normalized
  std::int64_t opset = 0;
  EinsumErrorKind kind;

  // Builds the Opset variant for the given equation and opset.
  static EinsumError opset_error(std::string equation, std::int64_t opset);
  std::string message() const;
};

// The display text of an Einsum error (both variants).
std::string einsum_opset_error_display(const EinsumError& e);
// Build an Invalid error from the equation text and a kind.
EinsumError einsum_new_operand(std::string_view equation, EinsumErrorKind kind);
EinsumError einsum_new_operand_with_kind(std::string_view equation, EinsumErrorKind kind, EinsumErrorKind::Tag tag);
std::string einsum_opset_unavailable_message(std::int64_t opset);

// Planning facts of an admitted element type.
struct EinsumDtypeInfo {
  // The admitted type, the type the computation runs in, the type sums accumulate in, and whether
  // the type is an integer or a reduced-precision float.
  DataType dtype;
  DataType compute_dtype;
  DataType accumulate_dtype;
  bool is_integer;
  bool is_reduced_float;
};
// Admitted element types: codes 1-7, 10-13, and 16 when `bfloat16_admitted`.
bool einsum_dtype_admitted(DataType t, bool bfloat16_admitted);
// Throws InvariantViolation for a type outside the admitted set.
EinsumDtypeInfo einsum_dtype_code(DataType t);

// The equation with every U+0020 removed.
std::string parse_einsum_equation(std::string_view equation);
// Turns the normalized equation into parsed input and output terms and checks them against
// input_count. Each failure comes back as an EinsumError.
std::expected<ParsedEquation, EinsumError> plan_einsum(std::string_view normalized, std::size_t input_count);
// location is carried into any error, so the message can say which input term, or the output term,
// was bad.
std::expected<EinsumTerm, EinsumError> parse_einsum_term(std::string_view normalized, std::string_view term,
                                                          TermLocation location);
// Known extents in order; nothing as soon as one is symbolic.
std::optional<std::vector<std::int64_t>> collect_einsum_terms(std::span<const Dim> dims);

// ---- semantic plan ----

struct EinsumDim {
  std::optional<std::uint64_t> value;  // absent: Unknown
  static EinsumDim known(std::uint64_t v) { return {v}; }
  static EinsumDim unknown() { return {std::nullopt}; }
  bool is_known() const { return value.has_value(); }
  friend bool operator==(const EinsumDim&, const EinsumDim&) = default;
};

// A logical axis: ellipsis axes sort before labels, labels by byte value.
struct AxisKey {
  bool is_label = false;
  std::uint64_t index = 0;  // ellipsis index
  std::uint8_t label = 0;
  static AxisKey ellipsis(std::uint64_t i) { return {false, i, 0}; }
  static AxisKey of_label(std::uint8_t l) { return {true, 0, l}; }
  friend auto operator<=>(const AxisKey& a, const AxisKey& b) {
    // false orders before true, so ellipsis keys come first.
    if (a.is_label != b.is_label) return a.is_label <=> b.is_label;
    // Only the field that matters for the key's kind is compared. The defaulted == compares all
    // fields, which agrees with this order for keys built by the two factories because they zero
    // the unused fields.
    return a.is_label ? a.label <=> b.label : a.index <=> b.index;
  }
  friend bool operator==(const AxisKey&, const AxisKey&) = default;
};

// An axis position within one input operand.
struct AxisOccurrence {
  std::uint64_t input = 0;
  std::uint64_t axis = 0;
  friend bool operator==(const AxisOccurrence&, const AxisOccurrence&) = default;
};

struct UniqueAxis {
  AxisKey key;
  EinsumDim dim;
  std::vector<std::uint64_t> positions;
};

struct EinsumOperandPlan {
  std::uint64_t index = 0;
  std::uint64_t rank = 0;
  std::vector<EinsumDim> dims;
  std::vector<AxisKey> axis_keys;
  std::vector<UniqueAxis> unique_axes;
  std::vector<std::uint64_t> repeated_axes;
  EinsumDim element_count;
  std::uint64_t ellipsis_rank = 0;
  bool has_ellipsis = false;
};

struct EinsumAxisPlan {
  AxisKey key;
  EinsumDim dim;
  std::optional<std::uint64_t> output_position;
  std::vector<AxisOccurrence> occurrences;
  AxisOccurrence representative;
  bool is_ellipsis = false;
};

// Defaults: exhaustive search for at most 5 operands, 64 states and 64 axes, with a budget of 4096
// for both the exhaustive and the greedy search.
struct ContractionSearchLimits {
  std::uint64_t max_exhaustive_operands = 5;
  std::uint64_t max_exhaustive_states = 64;
  std::uint64_t exhaustive_budget = 4096;
  std::uint64_t max_exhaustive_axes = 64;
  std::uint64_t greedy_budget = 4096;
};

// ---- contraction tree ----

// Known (128-bit) or Unknown; every Known orders before Unknown.
struct CostValue {
  // Costs are held as 128-bit unsigned values.
  std::optional<unsigned __int128> value;
  static CostValue known(unsigned __int128 v) { return {v}; }
  static CostValue unknown() { return {std::nullopt}; }
  friend bool operator==(const CostValue&, const CostValue&) = default;
  // Two known costs compare numerically, a known cost is less than an unknown one, and two unknown
  // costs are equal. So known(5) < known(9) < unknown().
  friend std::strong_ordering operator<=>(const CostValue& a, const CostValue& b) {
    if (a.value && b.value) return *a.value <=> *b.value;
    if (a.value) return std::strong_ordering::less;
    if (b.value) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

// leaf holds an operand index only for leaves. The children are shared pointers to const nodes, so
// one subtree can be referenced from several parents. operands lists the input indices under this
// node.
struct ContractionNode {
  std::string label;
  std::optional<std::uint64_t> leaf;  // operand index of a leaf
  std::shared_ptr<const ContractionNode> left, right;
  std::set<std::uint64_t> operands;
  std::uint64_t depth = 0;
  std::uint64_t footprint = 0;
};

// A reduction of one input: the keys summed away, the keys and extents kept, and the element
// counts of the result and of the reduction.
struct ReduceStep {
  std::uint64_t id = 0;
  std::uint64_t input = 0;
  std::vector<AxisKey> reduced_keys;
  std::vector<AxisKey> kept_keys;
  std::vector<EinsumDim> kept_dims;
  std::vector<EinsumDim> reduced_extents;
  CostValue result_count;
  CostValue reduction_count;
};

// Contracts the results of steps left and right as a batched matrix product. batch keys are shared
// and kept, m and n belong to one side each, and k keys are summed. The layouts, the relayout
// flags and the output permutation say how each side and the product must be arranged.
struct ContractStep {
  std::uint64_t id = 0, left = 0, right = 0;
  std::vector<AxisKey> batch, m, n, k;
  EinsumDim batch_extent, m_extent, n_extent, k_extent;
  CostValue left_count, right_count, result_count;
  std::vector<std::optional<std::uint64_t>> left_layout, right_layout;
  std::vector<AxisKey> left_missing_batch, right_missing_batch;
  std::vector<AxisKey> product_keys;
  std::vector<std::uint64_t> output_permutation;
  bool left_needs_relayout = false, right_needs_relayout = false;
  std::set<std::uint64_t> left_operands, right_operands;
  std::vector<EinsumDim> batch_extents;
};

using ContractionStep = std::variant<ReduceStep, ContractStep>;

// The live range of one intermediate value from first_step to last_step and the buffer slot it is
// given.
struct BufferInterval {
  std::uint64_t value = 0;
  CostValue elements;
  std::vector<std::uint64_t> logical_positions;
  std::uint64_t first_step = 0, last_step = 0;
  std::uint64_t slot = 0;
};

// Cost measures of one candidate contraction order, each possibly unknown, and the number of
// buffer slots it needs.
struct CandidateCosts {
  CostValue operations, loose_operations, intermediate_elements, peak_live_elements, intermediate_traffic,
      transpose_traffic, broadcast_elements;
  std::uint64_t buffer_slots = 0;
};

enum class ContractionFailure : std::uint8_t { None, Budget, DepthLimit, Overflow };

// One candidate order. failure says why its evaluation stopped (None, Budget, DepthLimit or
// Overflow), and steps, intervals and costs describe the result.
struct CandidateEvaluation {
  std::string label;
  bool evaluated = false;
  ContractionFailure failure = ContractionFailure::None;
  std::vector<ContractionStep> steps;
  std::vector<BufferInterval> intervals;
  CandidateCosts costs;
  std::uint64_t root = 0;
};

enum class ContractionStrategy : std::uint8_t { Exhaustive, Greedy, Failed };

// The outcome of the search: whether a tree was found, which candidate was chosen, the strategy
// used (or Failed with its reason) and counters of the search's work against limits.
struct ContractionTree {
  bool found = false;
  std::uint64_t chosen = 0;
  std::vector<std::uint64_t> input_values;
  std::vector<CandidateEvaluation> candidates;
  std::vector<AxisKey> logical_order;
  std::vector<AxisKey> output_keys;
  std::uint64_t operand_count = 0;
  std::uint64_t states_or_passes = 0, candidates_or_pairs = 0, budget_used = 0, total_footprint = 0, max_depth = 0,
                total_label_length = 0;
  ContractionSearchLimits limits;
  std::set<AxisKey> reduced_keys;
  std::map<AxisKey, std::set<std::uint64_t>> axis_operands;
  bool uncertain = false;
  ContractionStrategy strategy = ContractionStrategy::Failed;
  ContractionFailure failure_reason = ContractionFailure::None;
};

// Searches for a contraction order over the operand plans. It returns a ContractionTree whose
// found flag and failure_reason report whether the search succeeded.
ContractionTree build_contraction_tree(std::span<const EinsumOperandPlan> operands, std::span<const EinsumAxisPlan> axes,
                                       std::span<const AxisKey> output_keys, std::span<const AxisKey> reduced_keys,
                                       const ContractionSearchLimits& limits);

// ---- lowering ----

struct EinsumView {
  // diagonal marks a view that reads along repeated axes; output_from_unique maps output positions
  // to unique axes.
  bool diagonal = false;
  std::vector<std::uint64_t> output_from_unique;
};
struct EinsumReduce {
  std::vector<AxisKey> logical_order;
  std::uint64_t output_count = 0;
  std::vector<std::vector<std::uint64_t>> operand_positions;
};
// A single batched matrix product: the key groups, the axis orders of both operands and of the
// output, and the extent of each group.
struct EinsumGemm {
  std::vector<AxisKey> batch, m, n, k;
  std::vector<std::uint64_t> a_order, b_order, output_order;
  EinsumDim batch_extent, m_extent, k_extent, n_extent;
};
struct EinsumTreeLowering {
  ContractionTree tree;
};
using EinsumLowering = std::variant<EinsumView, EinsumReduce, EinsumGemm, EinsumTreeLowering>;

struct OperandAxisMap {
  std::vector<std::uint64_t> logical_positions;
  std::vector<bool> is_ellipsis;
  std::uint64_t input = 0;
};

// The full plan of an equation: the operand and axis plans, the output keys and extents, and the
// reduced keys. It also holds lowering and reference_lowering, each one of view, reduce, GEMM or
// contraction tree.
struct EinsumPlan {
  EinsumDim output_element_count;
  std::optional<ContractionTree> tree;
  std::vector<AxisKey> logical_order;
  std::vector<OperandAxisMap> operand_axis_maps;
  std::uint64_t output_rank = 0;
  EinsumLowering lowering;
  EinsumLowering reference_lowering;
  std::string equation;
  std::vector<EinsumOperandPlan> operands;
  std::vector<EinsumAxisPlan> axes;
  std::vector<AxisKey> output_keys;
  std::vector<EinsumDim> output_dims;
  std::vector<AxisKey> reduced_keys;
  std::uint64_t common_ellipsis_rank = 0;
  bool bfloat16_admitted = false;
  bool explicit_output = false;
};

// Builds the EinsumPlan from the parsed terms and the extents of each operand. Unknown extents
// stay Unknown, and any rejection comes back as an EinsumError.
std::expected<EinsumPlan, EinsumError> lower_einsum_plan(std::string_view normalized, const ParsedEquation& parsed,
                                                         std::span<const std::vector<EinsumDim>> operand_extents,
                                                         bool bfloat16_admitted,
                                                         const ContractionSearchLimits& limits);

}  // namespace orvik::ir
