// Import of NumPy's native array interface, which refuses a NumPy whose
// binary interface differs from the one this build was made for.
#pragma once

#include "frame/ref.h"

namespace qv {

// ABI and minimal feature version of the NumPy 1.x interface table.
inline constexpr unsigned kNumpyAbiVersion = 0x1000009;
inline constexpr unsigned kNumpyFeatureVersion = 0x10;

// Imports the interface table and checks its versions and byte order. A
// failure that is an Exception becomes `import_error` (the module's cached
// ImportError) "numpy.core.multiarray failed to import", the failure as its
// context. Returns -1 with the error pending.
int import_numpy_interface(PyObject* import_error) noexcept;

// The table found by the last successful import; nothing reads it later.
void* const* numpy_interface_table() noexcept;

}  // namespace qv
