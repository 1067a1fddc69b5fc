// Process-wide state of quorvane.filters.rank.brennik: the import frame and
// the constants that _core's set-up uses.
#pragma once

#include "frame/module_frame.h"

namespace brennik {

using qv::Ref;

constexpr const char kCoreEntry[] = "quorvane.filters.rank.brennik._core";

// Builtins cached at import, in this order.
enum Builtin {
    kAssertionError, kRange, kImport, kValueError, kMemoryError, kEnumerate, kTypeError,
    kEllipsis, kId, kIndexError, kImportError,
};

struct Constants {
    // Names.
    Ref np, numpy, hstack, vstack, zeros, diff, axis, view, uint8, intp, empty, dtype;
    // Numbers.
    Ref zero, one;
    // Cached objects.
    Ref axis0_kwargs, axis1_kwargs;  // {"axis": 0}, {"axis": 1}
    Ref numpy_failed_args;           // ("numpy.core.multiarray failed to import",)
};

qv::ModuleFrame& frame() noexcept;
Constants& constants() noexcept;

}  // namespace brennik
