// Conversions between Python objects and the front end's values. Each `to_*` returns false with a
// Python exception set when the value does not convert; a TypeError names the argument.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantro/python/owner.hpp"

namespace vantro::python::binding {

// An integer through __index__, in 0..2^64-1.
bool to_u64(PyObject* value, const char* name, std::uint64_t& out);
// A float, rounded to the nearest 32-bit float (out-of-range magnitudes to the largest or infinity).
bool to_f32(PyObject* value, const char* name, float& out);
// A str, as UTF-8.
bool to_str(PyObject* value, const char* name, std::string& out);
// The `stop` argument: a sequence (not a str) of str.
bool to_stop_list(PyObject* value, std::vector<std::string>& out);
// Text of `str(value)`: unpaired surrogates pass through the encoding and every invalid sequence
// then decodes to U+FFFD.
bool path_text(PyObject* value, std::string& out);

// Converts the generation arguments: values[0] is the prompt, the options (max_tokens,
// temperature, top_p, top_k, seed, stop) start at values[first].
bool convert_generate_args(PyObject* const* values, std::size_t first, GenerateArgs& out);

// A new list of ints.
PyObject* id_list(const std::vector<engine::TokenId>& ids);

}  // namespace vantro::python::binding
