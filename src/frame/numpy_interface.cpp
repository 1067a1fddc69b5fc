/*
 * Loads NumPy's interface table from the _ARRAY_API capsule of its multiarray module, then checks
 * the table's ABI version, feature version and byte order by calling functions stored in its
 * slots, and keeps the table pointer in a file-level variable. import_numpy_interface saves the
 * handled-exception state and runs the load. On failure it adds a traceback entry at the check
 * line. When that failure is an Exception, wrap_in_import_error makes it the handled exception so
 * that the raised ImportError takes it as context, and adds a second entry at the import-error
 * line. The caller's handled exception is put back on every path.
 */
#include "frame/numpy_interface.h"

#include "frame/traceback.h"

namespace qv {
namespace {

// Where the import routine's own traceback entries point; callers match the
// lines, a published contract like the modules' own.
constexpr const char kEntryFunction[] = "numpy.import_array";
constexpr const char kEntryFile[] = "quorvane/numpy_interface";
constexpr int kEntryLineCheck = 984;
constexpr int kEntryLineImportError = 986;

// Slots of the interface table that the checks call.
constexpr int kSlotAbiVersion = 0;
constexpr int kSlotByteOrder = 210;
constexpr int kSlotFeatureVersion = 211;
constexpr int kLittleEndian = 1;
constexpr int kUnknownEndian = 0;

void* const* g_table = nullptr;

// Each checked slot holds a function that takes no arguments. The slot's pointer is cast to that
// signature and called, so Result must match the slot's real return type.
template <typename Result>
Result call_slot(void* const* table, int slot) {
    using Getter = Result (*)();
    return reinterpret_cast<Getter>(table[slot])();
}

int load_and_check_table() {
    Ref module = Ref::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    if (!module) return -1;
    Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        }
        return -1;
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return -1;
    }
    g_table = static_cast<void* const*>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!g_table) {
        PyErr_Clear();  // a named capsule refuses the unnamed request
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    const unsigned abi = call_slot<unsigned>(g_table, kSlotAbiVersion);
    if (abi != kNumpyAbiVersion) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kNumpyAbiVersion, abi);
        return -1;
    }
    const unsigned feature = call_slot<unsigned>(g_table, kSlotFeatureVersion);
    // The ABI version must match exactly, but the feature version need only be at least the
    // build's: 0x11 passes against the build's 0x10, and 0xf fails.
    if (feature < kNumpyFeatureVersion) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kNumpyFeatureVersion, feature);
        return -1;
    }
    const int byte_order = call_slot<int>(g_table, kSlotByteOrder);
    // Unknown byte order is tested first so that it gets its own message; any value other than
    // kLittleEndian then fails.
    if (byte_order == kUnknownEndian) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (byte_order != kLittleEndian) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different "
                        "endianness at runtime");
        return -1;
    }
    return 0;
}

// Replaces the pending Exception with ImportError, keeping it as the context.
void wrap_in_import_error(PyObject* import_error) {
    PyObject *type, *value, *traceback;
    // Normalising turns the value into an exception instance, which can carry the traceback and
    // become the handled exception. PyErr_SetExcInfo then takes over all three references, so none
    // is released here.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    // Raised while the failure is the handled exception, the ImportError
    // takes it as its context.
    PyErr_SetExcInfo(type, value, traceback);
    Ref args = Ref::steal(Py_BuildValue("(s)", "numpy.core.multiarray failed to import"));
    if (args) PyErr_SetObject(import_error, args.get());
    add_traceback(kEntryFunction, kEntryFile, kEntryLineImportError);
}

}  // namespace

int import_numpy_interface(PyObject* import_error) noexcept {
    PyObject *saved_type, *saved_value, *saved_traceback;
    // Saved first because wrap_in_import_error overwrites the handled exception.
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_traceback);
    const int status = load_and_check_table();
    if (status < 0) {
        add_traceback(kEntryFunction, kEntryFile, kEntryLineCheck);
        // Only Exception subclasses are wrapped; a KeyboardInterrupt, for one, stays pending as
        // raised, with only the check entry added.
        if (PyErr_ExceptionMatches(PyExc_Exception)) wrap_in_import_error(import_error);
    }
    // Takes over the saved references and restores the caller's handled exception on success and
    // failure alike, leaving any pending error in place.
    PyErr_SetExcInfo(saved_type, saved_value, saved_traceback);
    return status;
}

void* const* numpy_interface_table() noexcept { return g_table; }

}  // namespace qv
