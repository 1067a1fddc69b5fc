// Binding of a call's positional and keyword arguments to named parameters,
// with the interpreter's argument-count and keyword messages.
#pragma once

#include "frame/ref.h"

#include <span>

namespace qv {

// Binds `args` (a tuple) and `kwargs` (a dict or null) to the parameters
// `names` (interned strings, none with a default). `values` receives a strong
// reference per parameter: a keyword's look-up may run a key's own __eq__,
// which can take an entry bound before it out of `kwargs`, and the caller may
// run code of its own while it converts them. Returns -1 with TypeError
// pending.
int bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                   std::span<PyObject* const> names, std::span<Ref> values) noexcept;

}  // namespace qv
