#include "frame/fused_dispatch.h"

#include "frame/function_types.h"
#include "frame/module_frame.h"

namespace qv {
namespace {

// Each key, stripped of "(" and ")" at both ends and split at "|", leads
// through nested dicts by all its parts but the last, which maps to the key.
QV_COLD int fill_index(PyObject* sigindex, PyObject* signatures) {
    Ref strip_chars = Ref::steal(PyUnicode_FromString("()"));
    Ref separator = Ref::steal(PyUnicode_FromString("|"));
    if (!strip_chars || !separator) return -1;
    Py_ssize_t pos = 0;
    PyObject *key, *variant;
    while (PyDict_Next(signatures, &pos, &key, &variant)) {
        Ref stripped = Ref::steal(PyObject_CallMethod(key, "strip", "O", strip_chars.get()));
        if (!stripped) return -1;
        Ref parts = Ref::steal(PyUnicode_Split(stripped.get(), separator.get(), -1));
        if (!parts) return -1;
        const Py_ssize_t n = PyList_GET_SIZE(parts.get());
        PyObject* level = sigindex;
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            PyObject* part = PyList_GET_ITEM(parts.get(), i);
            PyObject* inner = PyDict_GetItemWithError(level, part);
            if (!inner) {
                if (PyErr_Occurred()) return -1;
                Ref fresh = Ref::steal(PyDict_New());
                if (!fresh || PyDict_SetItem(level, part, fresh.get()) < 0) return -1;
                inner = fresh.get();
            }
            level = inner;
        }
        if (PyDict_SetItem(level, PyList_GET_ITEM(parts.get(), n - 1), key) < 0) return -1;
    }
    return 0;
}

QV_COLD PyObject* no_match(PyObject* sigindex, const SelectionContext& context) {
    // Without a chosen key every indexed signature is a mere candidate,
    // none of them a definite match.
    PyObject* values = context.values->get();
    if (!values) return nullptr;
    Ref candidates = Ref::steal(PyObject_CallOneArg(values, sigindex));
    if (!candidates) return nullptr;
    raise_cached(context.type_error, context.no_match_args);
    return nullptr;
}

SelectionCache* selection_cache(PyObject* function) {
    if (!is_fused_function(function)) return nullptr;
    return &reinterpret_cast<FusedFunction*>(function)->selection;
}

}  // namespace

PyObject* CachedDictMethod::get() noexcept {
    if (!method_)
        method_ = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), name_);
    return method_;
}

PyObject* look_up_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                          PyObject* key, const SelectionContext& context) noexcept {
    if (PyDict_GET_SIZE(sigindex) == 0 && fill_index(sigindex, signatures) < 0) {
        // Complete or empty: a partial index would refuse the keys it lacks
        // for good, where an empty one is filled again by the next call.
        PendingError failure;
        PyDict_Clear(sigindex);
        return nullptr;
    }
    if (!key) return no_match(sigindex, context);

    PyObject* index_key = PyDict_GetItemWithError(sigindex, key);
    if (!index_key) {
        if (PyErr_Occurred()) return nullptr;
        raise_cached(context.type_error, context.no_match_args);
        return nullptr;
    }
    PyObject* variant = PyDict_GetItemWithError(signatures, index_key);
    if (!variant) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, index_key);
        return nullptr;
    }
    SelectionCache* cache = selection_cache(function);
    if (cache && PyUnicode_Check(index_key)) {
        Py_XSETREF(cache->variant, Py_NewRef(variant));
        cache->key = key;
        cache->signatures = signatures;
        cache->signatures_version = dict_version(signatures);
        cache->sigindex = sigindex;
        cache->sigindex_version = dict_version(sigindex);
    }
    return Py_NewRef(variant);
}

}  // namespace qv
