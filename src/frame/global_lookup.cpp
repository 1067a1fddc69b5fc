/*
 * Handles what the inline check misses: a site that is stale or empty is searched again and
 * stamped with the namespace version. A search that errors leaves the stamp unchanged, so the next
 * use retries. A name absent from the namespace falls back to the builtins each time.
 */
#include "frame/global_lookup.h"

namespace qv {

PyObject* look_up_global_slow(PyObject* globals, PyObject* builtins, PyObject* name,
                              GlobalSite& site) noexcept {
    const std::uint64_t version = reinterpret_cast<PyDictObject*>(globals)->ma_version_tag;
    if (site.version != version) {
        site.found = PyDict_GetItemWithError(globals, name);
        if (!site.found && PyErr_Occurred()) return nullptr;
        site.version = version;
    }
    if (site.found) return Py_NewRef(site.found);
    // Absent from the namespace: the builtins are asked at every use.
    PyObject* value = PyObject_GetAttr(builtins, name);
    // Only a missing builtin becomes NameError. Any other error from the builtins passes through
    // unchanged.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

}  // namespace qv
