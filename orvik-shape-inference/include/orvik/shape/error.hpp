// The error of shape inference. `message()` is the display text.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::shape {

class InferenceError {
 public:
  enum class Kind : std::uint8_t {
    GraphCycle,
    InputCount,
    InvalidRank,
    MissingAttribute,
    Op,
    DimConflict,
    RankConflict,
    OutOfMemory,
  };

  static InferenceError graph_cycle();
  static InferenceError input_count(std::string op, std::string expected, std::uint64_t found);
  static InferenceError invalid_rank(std::string op, std::string detail, std::uint64_t input, std::uint64_t rank);
  static InferenceError missing_attribute(std::string op, std::string attribute);
  static InferenceError op(std::string op, std::string message);
  static InferenceError dim_conflict(std::uint32_t value, std::int64_t inferred, std::int64_t declared,
                                     std::uint64_t axis);
  static InferenceError rank_conflict(std::uint32_t value, std::uint64_t inferred, std::uint64_t declared);
  static InferenceError out_of_memory();

  Kind kind() const { return kind_; }
  // The operator text of InputCount, InvalidRank, MissingAttribute and Op.
  const std::string& op_text() const { return op_; }
  // The message of Op, the detail of InvalidRank, the attribute of MissingAttribute, the expected
  // count of InputCount.
  const std::string& text() const { return text_; }
  std::string message() const;

  friend bool operator==(const InferenceError&, const InferenceError&) = default;

 private:
  explicit InferenceError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string op_;
  std::string text_;
  std::uint64_t a_ = 0;  // found / input / inferred rank / axis
  std::uint64_t b_ = 0;  // rank / declared rank
  std::int64_t inferred_ = 0;
  std::int64_t declared_ = 0;
  std::uint32_t value_ = 0;
};

}  // namespace orvik::shape
