/*
 * Converts Python arguments into the front end's values and token id vectors back into Python
 * lists. Each converter either fills its output and returns true, or returns false with an
 * exception set. Range errors go through refuse_value, which quotes the offending value's repr.
 * convert_generate_args applies the converters in turn over the bound argument slots, so the first
 * option that fails stops conversion with that option's error.
 */
#include "conversions.hpp"

#include <cfloat>
#include <cmath>

#include "arguments.hpp"
#include "cpython.hpp"
#include "errors.hpp"

namespace vantro::python::binding {
namespace {

// Uses the string's UTF-8 form with its length, so embedded NULs are kept; it fails with an
// exception set for text that cannot be encoded, such as lone surrogates.
bool str_utf8(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// Raises `type` with "argument '{name}': {rule}, got {repr(value)}"; without the value when its
// repr fails (an int past the interpreter's digit limit).
bool refuse_value(PyObject* type, const char* name, const char* rule, PyObject* value) {
  Ref shown(PyObject_Repr(value));
  const char* text = shown.p ? PyUnicode_AsUTF8AndSize(shown.p, nullptr) : nullptr;
  if (!text) {
    // The repr failure is cleared so that only the argument's own error is raised.
    PyErr_Clear();
    PyErr_Format(type, "argument '%s': %s", name, rule);
    return false;
  }
  PyErr_Format(type, "argument '%s': %s, got %s", name, rule, text);
  return false;
}

}  // namespace

bool to_u64(PyObject* value, const char* name, std::uint64_t& out) {
  // PyNumber_Index takes ints and objects with __index__ and rejects floats; when it fails,
  // control falls through to name_argument_in_error with that exception still set.
  Ref index(PyNumber_Index(value));
  if (index.p) {
    Ref zero(PyLong_FromLong(0));
    if (!zero.p) return false;
    // A rich comparison works for ints of any size; -1 means the comparison itself raised.
    const int negative = PyObject_RichCompareBool(index.p, zero.p, Py_LT);
    if (negative < 0) return false;
    // Out of range either way is the interpreter's overflow error.
    if (negative) return refuse_value(PyExc_OverflowError, name, "must not be negative", index.p);
    out = PyLong_AsUnsignedLongLong(index.p);
    // All bits set is also the valid result for 2**64 - 1, so PyErr_Occurred is what tells a
    // failure apart.
    if (!(out == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return true;
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return refuse_value(PyExc_OverflowError, name, "must be at most 18446744073709551615 (2**64 - 1)", index.p);
    }
  }
  // Reached when __index__ fails or the conversion raises something other than OverflowError.
  name_argument_in_error(name);
  return false;
}

bool to_f32(PyObject* value, const char* name, float& out) {
  const double d = PyFloat_AsDouble(value);
  // -1.0 is a legitimate value, so only -1.0 together with a pending exception counts as a
  // failure.
  if (d == -1.0 && PyErr_Occurred()) {
    name_argument_in_error(name);
    return false;
  }
  // Round to the nearest 32-bit float; magnitudes from 2^128 - 2^104 up round to infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  // Infinities and NaN fail isfinite and take the plain cast. Finite values beyond FLT_MAX are
  // handled here: those below kOverflow become ±FLT_MAX, and those at or above it become
  // ±infinity.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    out = std::fabs(d) >= kOverflow ? std::copysign(INFINITY, static_cast<float>(d > 0 ? 1 : -1))
                                    : std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1));
  } else {
    out = static_cast<float>(d);
  }
  return true;
}


bool to_str(PyObject* value, const char* name, std::string& out) {
  // Only str is accepted here; bytes and other objects are not converted.
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name, type_name(value).c_str());
    return false;
  }
  return str_utf8(value, out);
}

bool to_stop_list(PyObject* value, std::vector<std::string>& out) {
  // A str is itself a sequence, so without this check it would be split into one-character stop
  // strings.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'stop': expected a list or tuple of str, got %s",
                 type_name(value).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  // A negative size means len() raised, and its exception is passed on.
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item.p) return false;
    if (!PyUnicode_Check(item.p)) {
      PyErr_Format(PyExc_TypeError, "argument 'stop': item %zd is %s, not str", i,
                   type_name(item.p).c_str());
      return false;
    }
    std::string entry;
    if (!str_utf8(item.p, entry)) return false;
    // Entries are appended, so anything already in out stays; an error partway through leaves the
    // earlier entries in place.
    out.push_back(std::move(entry));
  }
  return true;
}

bool path_text(PyObject* value, std::string& out) {
  // As Python's os functions take a path: str, bytes (in the filesystem encoding), or an
  // os.PathLike giving either.
  Ref path(PyOS_FSPath(value));
  if (!path.p) return false;
  Ref text;
  if (PyBytes_Check(path.p)) {
    char* raw = nullptr;
    Py_ssize_t raw_size = 0;
    if (PyBytes_AsStringAndSize(path.p, &raw, &raw_size) != 0) return false;
    // Bytes are decoded with the filesystem encoding and its error handler, so bytes that do not
    // decode can come back as lone surrogates.
    text.p = PyUnicode_DecodeFSDefaultAndSize(raw, raw_size);
  } else {
    text.p = Py_NewRef(path.p);
  }
  if (!text.p) return false;
  // surrogatepass writes lone surrogates as three-byte sequences instead of failing; these are not
  // valid UTF-8, so the replace decode below turns them into U+FFFD.
  Ref bytes(PyUnicode_AsEncodedString(text.p, "utf-8", "surrogatepass"));
  if (!bytes.p) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.p, &data, &size) != 0) return false;
  Ref decoded(PyUnicode_DecodeUTF8(data, size, "replace"));
  return decoded.p && str_utf8(decoded.p, out);
}

bool convert_generate_args(PyObject* const* values, std::size_t first, GenerateArgs& out) {
  if (!to_str(values[0], "prompt", out.prompt)) return false;
  // The options are read at fixed offsets from first, in the same order as kGenerateOptions.
  PyObject* const* v = values + first;
  float f = 0;
  std::uint64_t u = 0;
  // max_tokens is checked only for presence, so an explicit None reaches to_u64, where
  // PyNumber_Index rejects it.
  if (v[0] && !to_u64(v[0], "max_tokens", out.max_tokens)) return false;
  // given() skips both absent and None values, leaving the field at its default; f and u are only
  // scratch values.
  if (given(v[1])) {
    if (!to_f32(v[1], "temperature", f)) return false;
    out.temperature = f;
  }
  if (given(v[2])) {
    if (!to_f32(v[2], "top_p", f)) return false;
    out.top_p = f;
  }
  if (given(v[3])) {
    if (!to_u64(v[3], "top_k", u)) return false;
    out.top_k = u;
  }
  if (given(v[4])) {
    if (!to_u64(v[4], "seed", u)) return false;
    out.seed = u;
  }
  if (given(v[5]) && !to_stop_list(v[5], out.stop)) return false;
  return true;
}

PyObject* id_list(const std::vector<engine::TokenId>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.p) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (!id) return nullptr;
    // PyList_SetItem takes ownership of id; if a later item fails, Ref frees the partly filled
    // list, and its still-null slots are skipped on release.
    PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}


}  // namespace vantro::python::binding
