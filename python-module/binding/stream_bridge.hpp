// How a streamed generation on the owner thread reaches its Python callback.
#pragma once

#include <Python.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/engine/error.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::python::binding {

// The generate-stream command's link to its caller: the callback (kept alive by the caller) and the
// exception it raised. It lives on the caller's side, so the owner thread never owns a Python
// object; it is read only once the reply has arrived or the owner thread is gone.
struct StreamBridge {
  PyObject* callback = nullptr;
  PyThreadState* owner_state = nullptr;  // the owner thread's own (OwnerThreadState)
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;

  bool has_error() const { return error_type != nullptr; }
  void clear_error();
  void store_error();

  // Calls the callback with (text, token_id, finish_reason); false when it raised. Needs the lock.
  bool call_callback(std::string_view text, engine::TokenId token_id, const std::string* finish);

  // Called on the owner thread for each event; takes the lock for the callback only.
  std::expected<void, engine::EngineError> deliver(std::string_view text, engine::TokenId token_id,
                                                   const std::optional<engine::FinishReason>& finish);
};

}  // namespace vantro::python::binding
