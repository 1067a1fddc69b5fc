// Binding the NumPy package for `import numpy as np` at import time.
#pragma once

#include "frame/ref.h"

namespace qv {

// The `numpy` module: taken from sys.modules when it is there and finished,
// otherwise imported absolutely with `globals` and a fresh locals dict.
// Returns a new reference.
PyObject* import_numpy_module(PyObject* globals) noexcept;

}  // namespace qv
