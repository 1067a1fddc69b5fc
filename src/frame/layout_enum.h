// The layout descriptors of the view support (`strided`, `contiguous`), the
// type `Enum` they are instances of, and the module's pickling helper
// __pyx_unpickle_Enum that rebuilds such an instance.
#pragma once

#include "frame/ref.h"

namespace qv {

// Readies `Enum`, named after the module; the first of the view types that
// ready_view_types readies.
int ready_layout_type(const char* qualified_module_name) noexcept;

// Completes the view support at import: makes the layout descriptors, then
// binds the pickling helper __pyx_unpickle_Enum in the module dict. Returns
// 0, or the "<stringsource>" line of the failing step with the error pending
// (lines the callers match, like the modules' own).
int complete_view_support(PyObject* module_dict, PyObject* module_name) noexcept;

}  // namespace qv
