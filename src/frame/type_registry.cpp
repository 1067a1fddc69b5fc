// The registry through which the extension modules share their callable
// types: a module in the interpreter's module table that holds each type
// under its short name.
#include "frame/function_types.h"
#include "frame/native_function_slots.h"

#include <cstring>

namespace qv {
namespace {

PyTypeObject* g_native_function = nullptr;
PyTypeObject* g_fused_function = nullptr;

const char* short_name(const char* type_name) {
    const char* dot = std::strrchr(type_name, '.');
    return dot ? dot + 1 : type_name;
}

// Returns the registered type of the template's short name (a new
// reference), registering the readied template when there is none.
PyTypeObject* fetch_type(PyTypeObject* candidate) {
    // Held: whatever stands in the module table under the registry's name
    // runs its own code when asked, and may drop itself from the table.
    const Ref registry = Ref::borrow(PyImport_AddModule(kTypeRegistryName));
    if (!registry) return nullptr;
    const char* name = short_name(candidate->tp_name);
    Ref found = Ref::steal(PyObject_GetAttrString(registry.get(), name));
    if (found) {
        if (!PyType_Check(found.get())) {
            PyErr_Format(PyExc_TypeError, "Shared type %.200s is not a type object", name);
            return nullptr;
        }
        const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(found.get())->tp_basicsize;
        if (size != candidate->tp_basicsize) {
            PyErr_Format(PyExc_TypeError,
                         "Shared type %.200s has the wrong size (%zd, expected %zd); it was "
                         "registered by an incompatible build",
                         name, size, candidate->tp_basicsize);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject*>(found.release());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (PyType_Ready(candidate) < 0) return nullptr;
    if (PyObject_SetAttrString(registry.get(), name, reinterpret_cast<PyObject*>(candidate)) < 0)
        return nullptr;
    return reinterpret_cast<PyTypeObject*>(Py_NewRef(candidate));
}

}  // namespace

int fetch_function_types() noexcept {
    if (!g_native_function) {
        g_native_function = fetch_type(native_function_type_template());
        if (!g_native_function) return -1;
    }
    if (!g_fused_function) {
        PyTypeObject* fused = fused_function_type_template();
        if (!fused->tp_base) fused->tp_base = g_native_function;
        g_fused_function = fetch_type(fused);
        if (!g_fused_function) return -1;
    }
    return 0;
}

PyTypeObject* native_function_type() noexcept { return g_native_function; }
PyTypeObject* fused_function_type() noexcept { return g_fused_function; }

}  // namespace qv
