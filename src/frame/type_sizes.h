// Import-time checks that the interpreter's and NumPy's type objects have the
// sizes this build was made for.
#pragma once

#include "frame/ref.h"

namespace qv {

// Checks builtins.type, then imports NumPy and checks its types. Returns -1
// with the error pending (ValueError for a smaller type, TypeError for an
// attribute that is not a type, the import's own error, or a RuntimeWarning
// turned into an error by the warnings filter).
int check_type_sizes() noexcept;

}  // namespace qv
