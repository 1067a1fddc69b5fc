/*
 * Compares the tp_basicsize of named types in builtins and numpy with the sizes this build
 * expects. A smaller size is always an error. A larger one passes silently for Accept entries and
 * raises a RuntimeWarning for Warn entries. check_module imports each module and stops at the
 * first failing type, and builtins is fully checked before numpy is imported.
 */
#include "frame/type_sizes.h"

#include <iterator>

namespace qv {
namespace {

enum class Larger { Warn, Accept };

struct ExpectedType {
    const char* name;
    Py_ssize_t size;
    Larger larger;
};

// Sizes of the type objects as this build lays them out.
constexpr ExpectedType kBuiltinTypes[] = {{"type", 904, Larger::Warn}};

constexpr ExpectedType kNumpyTypes[] = {
    {"dtype", 96, Larger::Accept},       {"flatiter", 2632, Larger::Accept},
    {"broadcast", 560, Larger::Accept},  {"ndarray", 96, Larger::Accept},
    {"ufunc", 232, Larger::Accept},      {"generic", 16, Larger::Warn},
    {"number", 16, Larger::Warn},        {"integer", 16, Larger::Warn},
    {"signedinteger", 16, Larger::Warn}, {"unsignedinteger", 16, Larger::Warn},
    {"inexact", 16, Larger::Warn},       {"floating", 16, Larger::Warn},
    {"complexfloating", 16, Larger::Warn}, {"flexible", 16, Larger::Warn},
    {"character", 16, Larger::Warn},
};

int check_one(PyObject* module, const char* module_name, const ExpectedType& expected) {
    Ref found = Ref::steal(PyObject_GetAttrString(module, expected.name));
    // A missing attribute leaves the lookup's AttributeError pending.
    if (!found) return -1;
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name,
                     expected.name);
        return -1;
    }
    const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(found.get())->tp_basicsize;
    if (size < expected.size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected "
                     "%zd from C header, got %zd from PyObject",
                     module_name, expected.name, expected.size, size);
        return -1;
    }
    // With expected 16, a generic of 24 warns, while an ndarray of 104 against 96 passes without a
    // word.
    if (size > expected.size && expected.larger == Larger::Warn) {
        // PyOS_snprintf cuts an over-long message to fit the buffer.
        char message[400];
        PyOS_snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility. Expected %zd "
                      "from C header, got %zd from PyObject",
                      module_name, expected.name, expected.size, size);
        // Returns -1 only when the warnings filter turns the warning into an error.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) return -1;
    }
    return 0;
}

template <std::size_t N>
int check_module(const char* module_name, const ExpectedType (&types)[N]) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return -1;
    for (const ExpectedType& expected : types)
        if (check_one(module.get(), module_name, expected) < 0) return -1;
    return 0;
}

}  // namespace

int check_type_sizes() noexcept {
    if (check_module("builtins", kBuiltinTypes) < 0) return -1;
    return check_module("numpy", kNumpyTypes);
}

}  // namespace qv
