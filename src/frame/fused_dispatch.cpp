#include "frame/fused_dispatch.h"

namespace qv {
namespace {

// dict.values: null until the first dispatch without a key looks it up.
PyObject* g_dict_values = nullptr;

// Each key, stripped of "(" and ")" at both ends and split at "|", leads
// through nested dicts by all its parts but the last, which maps to the key.
QV_COLD int fill_index(PyObject* sigindex, PyObject* signatures) {
    Ref strip_chars = Ref::steal(PyUnicode_FromString("()"));
    Ref separator = Ref::steal(PyUnicode_FromString("|"));
    if (!strip_chars || !separator) return -1;
    Py_ssize_t pos = 0;
    PyObject *key, *variant;
    while (PyDict_Next(signatures, &pos, &key, &variant)) {
        // A key's own strip may take it out of the dict, its only holder.
        const Ref held_key = Ref::borrow(key);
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

QV_COLD PyObject* no_match(PyObject* type_error) {
    raise_cached_message(type_error, PyUnicode_FromString("No matching signature found"));
    return nullptr;
}

QV_COLD PyObject* no_key(PyObject* sigindex, PyObject* type_error) {
    // Without a chosen key every indexed signature is a mere candidate,
    // none of them a definite match. The candidates are gathered and
    // dropped: callers see the gathering (its look-up of dict.values, its
    // allocation) happen, or fail, before the TypeError.
    if (!g_dict_values) {
        auto* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
        if (!(g_dict_values = PyObject_GetAttrString(dict_type, "values"))) return nullptr;
    }
    Ref candidates = Ref::steal(PyObject_CallOneArg(g_dict_values, sigindex));
    if (!candidates) return nullptr;
    return no_match(type_error);
}

QV_COLD PyObject* missing_argument(PyObject* args, int parameter_count, PyObject* type_error) {
    raise_cached_message(type_error,
                         PyUnicode_FromFormat("Expected at least %d argument%s, got %zd",
                                              parameter_count, parameter_count == 1 ? "" : "s",
                                              PyTuple_GET_SIZE(args)));
    return nullptr;
}

SelectionCache* selection_cache(PyObject* function) {
    if (!is_fused_function(function)) return nullptr;
    return &reinterpret_cast<FusedFunction*>(function)->selection;
}

}  // namespace

void prepare_dispatch() noexcept { Py_CLEAR(g_dict_values); }

Ref dispatched_keyword(PyObject* args, PyObject* kwargs, PyObject* name, int parameter_count,
                       PyObject* type_error) noexcept {
    Ref argument;
    if (kwargs != Py_None && PyDict_GET_SIZE(kwargs) > 0) {
        argument = Ref::borrow(PyDict_GetItemWithError(kwargs, name));
        if (!argument && PyErr_Occurred()) return argument;
    }
    if (!argument) missing_argument(args, parameter_count, type_error);
    return argument;
}

PyObject* look_up_variant(PyObject* function, PyObject* signatures, PyObject* sigindex,
                          PyObject* key, PyObject* type_error) noexcept {
    if (PyDict_GET_SIZE(sigindex) == 0 && fill_index(sigindex, signatures) < 0) {
        // Complete or empty: a partial index would refuse the keys it lacks
        // for good, where an empty one is filled again by the next call.
        PendingError failure;
        PyDict_Clear(sigindex);
        return nullptr;
    }
    if (!key) return no_key(sigindex, type_error);

    // Held: hashing and comparing the signatures' own keys runs their code,
    // which may take them and the variant out of both dicts.
    const Ref index_key = Ref::borrow(PyDict_GetItemWithError(sigindex, key));
    if (!index_key) return PyErr_Occurred() ? nullptr : no_match(type_error);
    Ref variant = Ref::borrow(PyDict_GetItemWithError(signatures, index_key.get()));
    if (!variant) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, index_key.get());
        return nullptr;
    }
    SelectionCache* cache = selection_cache(function);
    if (cache && PyUnicode_Check(index_key.get())) {
        Py_XSETREF(cache->variant, variant.new_ref());
        cache->key = key;
        cache->signatures = signatures;
        cache->signatures_version = dict_version(signatures);
        cache->sigindex = sigindex;
        cache->sigindex_version = dict_version(sigindex);
    }
    return variant.release();
}

}  // namespace qv
