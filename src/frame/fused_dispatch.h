// The part of a fused function's dispatcher that every module shares: the
// signature index and the choice of the variant from a chosen key.
#pragma once

#include "frame/function_types.h"

namespace qv {

// A method of dict, prepared at import and looked up at its first use.
class CachedDictMethod {
public:
    void prepare(const char* name) noexcept {
        name_ = name;
        Py_CLEAR(method_);
    }
    // The unbound method (borrowed), looked up on first call.
    PyObject* get() noexcept;

private:
    const char* name_ = nullptr;
    PyObject* method_ = nullptr;
};

struct SelectionContext {
    PyObject* type_error;       // cached builtin TypeError
    PyObject* no_match_args;    // ("No matching signature found",)
    CachedDictMethod* values;   // dict.values, for the candidates
};

// Fills `sigindex` from the keys of `signatures` when it is empty, then
// returns signatures[sigindex[key]] as a new reference. Without a key (null)
// the call fails with "No matching signature found".
PyObject* look_up_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                          PyObject* key, const SelectionContext& context) noexcept;

inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// As look_up_variant, answered from the function's record of its last choice
// while neither dict has changed since. `function` is the fused function
// whose dispatcher runs.
inline PyObject* select_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                                PyObject* key, const SelectionContext& context) noexcept {
    const SelectionCache& last = reinterpret_cast<FusedFunction*>(function)->selection;
    if (key && last.key == key && last.variant && last.signatures == signatures &&
        last.sigindex == sigindex && last.signatures_version == dict_version(signatures) &&
        last.sigindex_version == dict_version(sigindex))
        return Py_NewRef(last.variant);
    return look_up_variant(function, signatures, sigindex, key, context);
}

}  // namespace qv
