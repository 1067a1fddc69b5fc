// The callable types of the package's Python-visible native functions: a
// plain native function, and a fused function that exists in per-type
// variants and picks one at each call.
#pragma once

#include "frame/module_frame.h"
#include "frame/ref.h"

#include <cstdint>

namespace qv {

struct NativeFunction {
    PyObject_HEAD
    PyMethodDef* record;      // name, entry point, call flags, documentation
    PyObject* dict;           // __dict__, made on first use
    PyObject* name;           // __name__
    PyObject* qualname;       // __qualname__
    PyObject* module_name;    // __module__
    PyObject* doc;            // __doc__ once assigned; before, the record's
    PyObject* globals;        // __globals__
    PyObject* closure;        // __closure__, or null for None
    PyObject* code;           // __code__, or null for None
    PyObject* defaults;       // __defaults__, or null for None
    PyObject* kwdefaults;     // __kwdefaults__, or null for None
    PyObject* annotations;    // __annotations__, made on first use
    PyObject** defaults_block;  // objects the function keeps for its own use
    Py_ssize_t defaults_block_size;
};

// The native side of a fused function's dispatcher: returns the chosen
// variant as a new reference. `kwargs` is None when there are no keywords.
using FusedDispatch = PyObject* (*)(PyObject* function, PyObject* signatures, PyObject* args,
                                    PyObject* kwargs, PyObject* defaults, PyObject* sigindex);

// The last variant a fused function's dispatcher chose, valid while neither
// the signatures dict nor the signature index has changed.
struct SelectionCache {
    PyObject* signatures;     // identity only
    std::uint64_t signatures_version;
    PyObject* sigindex;       // identity only
    std::uint64_t sigindex_version;
    PyObject* key;            // identity only: an interned key string
    PyObject* variant;        // strong reference
};

struct FusedFunction {
    NativeFunction base;
    PyObject* signatures;     // __signatures__, or null for None (a variant)
    FusedDispatch dispatch;   // entry point behind the dispatcher's record
    SelectionCache selection;
};

// Registered name of the shared types' registry module.
inline constexpr const char kTypeRegistryName[] = "_quorvane_types_v1";

// Takes both types from the registry or registers them there: the plain type
// first, then the fused type with it as base. TypeError for a registered type
// of another instance size.
int fetch_function_types() noexcept;
PyTypeObject* native_function_type() noexcept;
PyTypeObject* fused_function_type() noexcept;

inline bool is_fused_function(PyObject* obj) noexcept {
    return PyObject_TypeCheck(obj, fused_function_type());
}

// Makes a fused function from a method record. Variants get no dispatcher;
// the dispatching function gets `dispatch`, which its record's entry point
// (fused_dispatch_entry) also reaches.
PyObject* fused_function_new(PyMethodDef* record, PyObject* qualname, PyObject* module_name,
                             PyObject* globals, PyObject* code,
                             FusedDispatch dispatch) noexcept;

// Gives the function a defaults block of `size` empty slots; returns it.
PyObject** function_defaults_block(PyObject* function, Py_ssize_t size) noexcept;
// Sets __defaults__ (a new reference, stolen; null for None).
void function_set_defaults(PyObject* function, PyObject* defaults) noexcept;
// Hands over the signatures dict (a new reference, stolen).
void fused_function_set_signatures(PyObject* function, PyObject* signatures) noexcept;

// Entry point for a dispatcher's method record: called with the positional
// arguments (signatures, args, kwargs, defaults), it runs the function's
// native dispatcher with the signature index kept in its defaults block.
PyObject* fused_dispatch_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// The call flags of every method record: positional arguments as a tuple,
// keywords as a dict.
inline constexpr int kRecordCallFlags = METH_VARARGS | METH_KEYWORDS;

// An entry point of that form, as a method record stores it.
template <typename Entry>
PyCFunction record_entry(Entry entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// A module's fused function as the module declares it: the method records
// of its dispatcher and of its two variants, which the three callables keep
// pointers to, and its native dispatcher.
struct FusedRecords {
    PyMethodDef dispatcher;
    FusedDispatch dispatch;
    PyMethodDef variants[2];
};

// The record of a dispatcher, which fused_dispatch_entry runs.
inline PyMethodDef dispatcher_record(const char* name) noexcept {
    return {name, record_entry(fused_dispatch_entry), kRecordCallFlags, nullptr};
}

// The record of a variant; `entry` takes (self, args, kwargs).
template <typename Entry>
PyMethodDef variant_record(const char* name, Entry entry) noexcept {
    return {name, record_entry(entry), kRecordCallFlags, nullptr};
}

// Makes the two variants, stored in the signatures dict under keys[0] and
// keys[1], and the dispatching function, which keeps a fresh signature
// index in its defaults block and the signatures dict, and binds it in the
// module's dict under `qualname`. The three share `qualname` and `code`, take
// the module's dict as globals, its qualified name as __module__ and the
// empty tuple as __defaults__. Returns 0, or -1 with the error.
int define_fused_function(const ModuleFrame& frame, FusedRecords& records,
                          PyObject* const (&keys)[2], PyObject* qualname,
                          PyObject* code) noexcept;

// Calls a function through its method record, as a variant runs.
PyObject* native_function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace qv
