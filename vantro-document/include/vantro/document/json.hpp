// The JSON text reader.
//
// Text rules: RFC 8259 JSON; whitespace is space, tab, line feed and carriage return only; numbers
// without fraction or exponent are unsigned 64-bit (0..2^64-1) or signed 64-bit (-2^63..-1)
// integers, every other number (also -0) is the binary64 float nearest to its text, which also
// holds the integer its text stands for when that is a whole number in -2^63..2^64-1; arrays and
// objects nest at most 127 deep by default (the 128th level fails with "recursion limit
// exceeded"); strings without escapes borrow the document text.
//
// Every syntax error is a `ReadError` with its position: line from 1, column in bytes, at the point
// just after the offending byte (the end of the text when it ended too early; line 1 column 0 for
// an empty text). Messages: "EOF while parsing a list|an object|a string|a value", "expected `:`",
// "expected `,` or `]`", "expected `,` or `}`", "expected ident", "expected value",
// "invalid escape", "invalid number", "number out of range", "control character
// (\u0000-\u001F) found while parsing a string", "key must be a string", "lone leading surrogate
// in hex escape", "unexpected end of hex escape", "trailing comma", "trailing characters",
// "recursion limit exceeded".
//
// The reader is a pull reader: streaming record readers walk objects and arrays with
// `next_key`/`next_element` and read single values, and `read_buffered` copies a whole value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantro/document/error.hpp"
#include "vantro/document/value.hpp"

namespace vantro::document {

class JsonReader {
 public:
  // `depth_limit` counts open arrays and objects; opening one when all are in use fails.
  explicit JsonReader(std::string_view text, unsigned depth_limit = 128);

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }

  // Line and column of a point (a byte offset between two bytes).
  Mark mark_at(std::size_t point) const;
  // An error positioned at `point`.
  ReadError error_at(std::size_t point, std::string message) const;
  // An error at the current point.
  ReadError error_here(std::string message) const { return error_at(pos_, std::move(message)); }
  // Gives `e` the current position unless it already has one.
  void locate(ReadError& e) const;

  // Skips whitespace and returns the next byte, or -1 at the end of the text.
  int peek();

  // Reads one whole value into a buffered value (depth-limited, strings borrowed where possible;
  // every value marked with the line and 1-based column of its first byte).
  std::expected<Value, ReadError> read_buffered();
  // Passes over one value by the syntax check alone (no recursion); its arrays and objects count
  // against the same depth limit as a read.
  std::expected<void, ReadError> skip_value();
  // Only whitespace may remain ("trailing characters" otherwise).
  std::expected<void, ReadError> finish();

  // Single values at the current point (after whitespace).
  // A string: the view is valid until the next string is read (it may point into a scratch buffer).
  // `borrowed` tells whether it points into the document text.
  std::expected<std::string_view, ReadError> read_string(bool* borrowed = nullptr);
  // A number, as a buffered U64, I64 or F64 value.
  std::expected<Value, ReadError> read_number();
  // `true`, `false` or `null` (the first byte decides which); "expected ident" otherwise.
  std::expected<Value, ReadError> read_literal();

  // Walking an object: call `begin_object` at '{', then `next_key` until it returns false (the
  // closing brace consumed); after each key the reader stands before its value. `end_container`
  // gives the nesting level back.
  std::expected<void, ReadError> begin_object();
  std::expected<bool, ReadError> next_key(bool& first, std::string_view& key, bool* borrowed = nullptr);
  std::expected<void, ReadError> begin_array();
  std::expected<bool, ReadError> next_element(bool& first);
  void end_container() { ++depth_left_; }
  // The point just after the last key string read by `next_key`.
  std::size_t key_end() const { return key_end_; }

  // After a failure inside an object or array read straight from the text: skip whitespace and
  // step over the closing bracket when it comes next.
  void step_over_close(char close);

 private:
  std::expected<void, ReadError> parse_string_body(bool* borrowed, std::string_view& out);
  std::expected<void, ReadError> skip_string();
  std::expected<Value, ReadError> read_value_with_depth();
  std::expected<Value, ReadError> read_value_at(int first);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  std::uint32_t line_ = 1;       // line of pos_, counted in whitespace (the only place a line
  std::size_t line_start_ = 0;   // feed may stand outside an error)
  unsigned depth_left_;
  std::string scratch_;
};

// Reads a whole document into a buffered value (strings borrow `text`); only whitespace may follow.
std::expected<Value, ReadError> parse_json(std::string_view text, unsigned depth_limit = 128);

}  // namespace vantro::document
