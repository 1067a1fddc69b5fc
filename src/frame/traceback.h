// Traceback entries for failures raised in native code.
#pragma once

#include "frame/ref.h"

#include <source_location>

namespace qv {

// Name of the module, shared by all our extension modules, that holds the
// traceback setting; it is created on first use.
inline constexpr const char kRuntimeModuleName[] = "_quorvane_runtime";
// Attribute of that module: when true, each entry also names the native
// source location that raised the failure. Unset, it is turned off by the
// first entry.
inline constexpr const char kNativeLinesSetting[] = "native_lines_in_traceback";

// Returns the shared runtime module (a new reference), creating it when
// absent.
Ref runtime_module() noexcept;

// Sets the globals that the frames of later entries carry (the module dict).
void set_traceback_globals(PyObject* globals) noexcept;

// Where a call failed: the source line its traceback entry names (0 for no
// failure) and the native place of the check that refused it, which the
// entry names when the setting asks. failed_at(line) made at that check
// records the place.
struct FailedAt {
    int line = 0;
    std::source_location where{};
    explicit operator bool() const noexcept { return line != 0; }
};

inline FailedAt failed_at(int line,
                          std::source_location where = std::source_location::current()) noexcept {
    return {line, where};
}

// Adds an entry naming `function`, `file` and `line` in front of the pending
// exception's traceback. Failing to build the entry leaves the exception as it
// was. `where` is the native location, shown only when the setting asks.
QV_COLD void add_traceback(const char* function, const char* file, int line,
                           std::source_location where = std::source_location::current()) noexcept;

}  // namespace qv
