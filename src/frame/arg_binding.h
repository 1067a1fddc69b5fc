// Binding of a call's positional and keyword arguments to named parameters,
// with the interpreter's argument-count and keyword messages.
#pragma once

#include "ref.h"

#include <span>

namespace qv {

// Binds `args` (a tuple) and `kwargs` (a dict or null) to the parameters
// `names` (interned strings, none with a default). `values` receives borrowed
// references, one per parameter. Returns -1 with TypeError pending.
int bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                   std::span<PyObject* const> names, PyObject** values) noexcept;

}  // namespace qv
