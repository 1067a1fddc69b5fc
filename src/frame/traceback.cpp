#include "frame/traceback.h"

#include <frameobject.h>

#include <cstring>

namespace qv {
namespace {

// One code object per distinct entry, made on first use and kept, so that a
// failure raised again and again does not rebuild it. The records form a
// list in the interpreter's memory, newest first.
struct EntryRecord {
    const char* function;
    const char* file;
    int line;
    int native_line;  // 0 when the entry names no native location
    PyObject* code;
    EntryRecord* next;
};

EntryRecord* g_entry_records = nullptr;

PyObject* g_globals = nullptr;

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Reads the shared setting; an unset setting is turned off here.
bool native_lines_wanted() {
    const Ref runtime = runtime_module();
    if (!runtime) {
        PyErr_Clear();
        return false;
    }
    Ref value = Ref::steal(PyObject_GetAttrString(runtime.get(), kNativeLinesSetting));
    if (!value) {
        PyErr_Clear();
        if (PyObject_SetAttrString(runtime.get(), kNativeLinesSetting, Py_False) < 0)
            PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth != 0;
}

// The code object of an entry; null with the error pending.
PyObject* entry_code(const char* function, const char* file, int line, const char* native_file,
                     int native_line) {
    for (const EntryRecord* record = g_entry_records; record; record = record->next) {
        if (record->function == function && record->file == file && record->line == line &&
            record->native_line == native_line)
            return record->code;
    }
    Ref name = Ref::steal(native_line ? PyUnicode_FromFormat("%s (%s:%d)", function,
                                                             base_name(native_file), native_line)
                                      : PyUnicode_FromString(function));
    if (!name) return nullptr;
    const char* name_text = PyUnicode_AsUTF8(name.get());
    if (!name_text) return nullptr;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name_text, line)));
    if (!code) return nullptr;
    auto* record = static_cast<EntryRecord*>(PyMem_Malloc(sizeof(EntryRecord)));
    if (!record) return PyErr_NoMemory();
    *record = EntryRecord{function, file, line, native_line, code.release(), g_entry_records};
    g_entry_records = record;
    return record->code;
}

// A new reference: making a frame looks the builtins up in the globals, which
// may run a key's own code, and that code may import a module of ours, which
// replaces them.
Ref frame_globals() {
    if (!g_globals) g_globals = PyDict_New();
    return Ref::borrow(g_globals);
}

}  // namespace

Ref runtime_module() noexcept {
    // Held: whatever stands in the module table under this name runs its own
    // code when asked for the setting, and may drop itself from the table.
    return Ref::borrow(PyImport_AddModule(kRuntimeModuleName));
}

void set_traceback_globals(PyObject* globals) noexcept {
    Py_XINCREF(globals);
    Py_XSETREF(g_globals, globals);
}

void add_traceback(const char* function, const char* file, int line,
                   std::source_location where) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;

    const int native_line = native_lines_wanted() ? static_cast<int>(where.line()) : 0;
    PyObject* code = entry_code(function, file, line, where.file_name(), native_line);
    const Ref globals = code ? frame_globals() : Ref();
    Ref frame;
    if (globals)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    Ref entry;
    if (frame)
        entry = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type),
                                                 "OOii", traceback ? traceback : Py_None,
                                                 frame.get(), 0, line));
    if (!entry) {
        // A traceback entry is a courtesy; the original failure matters more.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    Py_XDECREF(traceback);
    PyErr_Restore(type, value, entry.release());
}

}  // namespace qv
