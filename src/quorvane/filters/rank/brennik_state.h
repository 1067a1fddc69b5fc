// Process-wide state of quorvane.filters.rank.brennik: the import frame and
// the constants that _core's set-up uses.
#pragma once

#include "frame/module_frame.h"

namespace brennik {

using qv::Ref;

constexpr const char kCoreEntry[] = "quorvane.filters.rank.brennik._core";

// Builtins cached at import, in this order; a missing one fails the import
// with NameError. Only AssertionError, ValueError and ImportError are raised;
// the rest are cached unused because callers see a missing one fail the import.
#define BRENNIK_BUILTINS(X)                \
    X(kAssertionError, "AssertionError")   \
    X(kRange, "range")                     \
    X(kImport, "__import__")               \
    X(kValueError, "ValueError")           \
    X(kMemoryError, "MemoryError")         \
    X(kEnumerate, "enumerate")             \
    X(kTypeError, "TypeError")             \
    X(kEllipsis, "Ellipsis")               \
    X(kId, "id")                           \
    X(kIndexError, "IndexError")           \
    X(kImportError, "ImportError")

enum Builtin { BRENNIK_BUILTINS(QV_BUILTIN_INDEX) };

struct Constants {
    // Names.
    Ref np, numpy, hstack, vstack, zeros, diff, axis, view, uint8, intp, empty, dtype;
    // Numbers.
    Ref zero, one;
    // Cached objects.
    Ref axis0_kwargs, axis1_kwargs;  // {"axis": 0}, {"axis": 1}
};

qv::ModuleFrame& frame() noexcept;
Constants& constants() noexcept;

}  // namespace brennik
