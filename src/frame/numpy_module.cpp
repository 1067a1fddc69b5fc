#include "frame/numpy_module.h"

namespace qv {
namespace {

// A module whose spec says it is still being initialised is imported again,
// which waits for it; a missing __spec__ or _initializing counts as finished.
bool still_initialising(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

}  // namespace

PyObject* import_numpy_module(PyObject* globals) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString("numpy"));
    if (!name) return nullptr;
    // Held: asking whether it is still initialising runs its own code, which
    // may take it out of the module table.
    Ref loaded = Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), name.get()));
    if (loaded && !still_initialising(loaded.get())) return loaded.release();
    if (!loaded && PyErr_Occurred()) return nullptr;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name.get(), globals, locals.get(), nullptr, 0);
}

}  // namespace qv
