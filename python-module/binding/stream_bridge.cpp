/*
 * Runs each streamed event on the owner thread. deliver takes the interpreter lock through the
 * owner thread's own state and calls the Python callback. If the callback raises, the exception is
 * stored in the bridge for the calling thread to pick up after the reply. The engine receives only
 * a generic error that ends the stream.
 */
#include "stream_bridge.hpp"

#include "cpython.hpp"
#include "owner_state.hpp"
#include "vantro/python/owner.hpp"

namespace vantro::python::binding {

void StreamBridge::clear_error() {
  Py_CLEAR(error_type);
  Py_CLEAR(error_value);
  Py_CLEAR(error_traceback);
}

void StreamBridge::store_error() {
  // References from an earlier stored exception are dropped first so they do not leak when
  // overwritten.
  clear_error();
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
}

bool StreamBridge::call_callback(std::string_view text, engine::TokenId token_id, const std::string* finish) {
  Ref py_text(new_str(text));
  if (!py_text.p) return false;
  Ref py_id(PyLong_FromUnsignedLong(token_id));
  if (!py_id.p) return false;
  // Events without a finish reason pass None as the third argument.
  Ref py_finish(finish ? new_str(*finish) : Py_NewRef(Py_None));
  if (!py_finish.p) return false;
  // Python code may give up the lock and be refused it back while the interpreter finalizes.
  Ref result(unless_thread_ended(
      [&] { return PyObject_CallFunctionObjArgs(callback, py_text.p, py_id.p, py_finish.p, nullptr); }));
  return result.p != nullptr;
}

std::expected<void, engine::EngineError> StreamBridge::deliver(std::string_view text, engine::TokenId token_id,
                                                               const std::optional<engine::FinishReason>& finish) {
  // The finish text is built before the lock is taken.
  std::string finish_text = finish ? finish->text() : std::string();
  bool raised = false;
  {
    OwnerLock lock(owner_state);
    raised = !call_callback(text, token_id, finish ? &finish_text : nullptr);
    // The exception is fetched while the lock is still held, because PyErr_Fetch needs it.
    if (raised) store_error();
  }
  // The engine sees only this fixed message; the real exception stays in the bridge's error
  // fields.
  if (raised) return std::unexpected(engine::EngineError::message(std::string(messages::kCallbackRaised)));
  return {};
}

}  // namespace vantro::python::binding
