// The part of a fused function's dispatcher that every module shares: the
// argument it chooses by, the signature index, the choice of the variant from
// a chosen key, and the traceback entry of a failure.
#pragma once

#include "frame/function_types.h"
#include "frame/module_frame.h"

namespace qv {

// Prepares the look-up of dict.values, through which a dispatcher without a
// key gathers its candidates; the first such call completes it. Each import
// runs it.
void prepare_dispatch() noexcept;

// As dispatched_argument, for a call without positional arguments.
Ref dispatched_keyword(PyObject* args, PyObject* kwargs, PyObject* name, int parameter_count,
                       PyObject* type_error) noexcept;

// The argument the dispatcher chooses by: the first positional one, else the
// keyword `name`, an empty keyword dict counting as none. A strong reference,
// since looking at the argument runs its own code, which may take it out of
// the keywords; null with the error pending, `type_error` "Expected at least
// N argument(s), got M" when the call has neither (N is `parameter_count`).
inline Ref dispatched_argument(PyObject* args, PyObject* kwargs, PyObject* name,
                               int parameter_count, PyObject* type_error) noexcept {
    if (QV_LIKELY(PyTuple_GET_SIZE(args) > 0)) return Ref::borrow(PyTuple_GET_ITEM(args, 0));
    return dispatched_keyword(args, kwargs, name, parameter_count, type_error);
}

// Fills `sigindex` from the keys of `signatures` when it is empty, then
// returns signatures[sigindex[key]] as a new reference. Without a key (null)
// the call fails with `type_error` "No matching signature found".
PyObject* look_up_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                          PyObject* key, PyObject* type_error) noexcept;

inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// As look_up_variant, answered from the function's record of its last choice
// while neither dict has changed since. `function` is the fused function
// whose dispatcher runs.
inline PyObject* select_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                                PyObject* key, PyObject* type_error) noexcept {
    const SelectionCache& last = reinterpret_cast<FusedFunction*>(function)->selection;
    if (key && last.key == key && last.variant && last.signatures == signatures &&
        last.sigindex == sigindex && last.signatures_version == dict_version(signatures) &&
        last.sigindex_version == dict_version(sigindex))
        return Py_NewRef(last.variant);
    return look_up_variant(function, signatures, sigindex, key, type_error);
}

// The traceback entry of a dispatcher's failure. The module's dispatcher adds
// it where the failing check stands, so that with native lines on the entry
// names that place.
struct DispatcherEntry {
    ModuleFrame& (*frame)() noexcept;
    const char* function;  // the module's qualified name and ".__pyx_fused_cpdef"
    int line;              // the line of the function's definition

    // Adds the entry for a failure at `where`; returns null for the dispatcher
    // to return.
    QV_COLD PyObject* failed(std::source_location where = std::source_location::current()) const
        noexcept {
        frame().traceback(function, line, where);
        return nullptr;
    }
};

}  // namespace qv
