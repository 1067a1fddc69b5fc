/*
 * Implements the state that one extension module keeps for the whole process. create admits one
 * interpreter and hands back the existing module or builds a bare one from the spec; exec_module
 * then calls guard, begin, constants_ready, enter_module_table and cache_builtins in order, and
 * fail on any error. begin fills the instance record, its borrowed dict and the shared empty
 * objects; fail clears the record so a later exec starts over.
 */
#include "frame/module_frame.h"

#include "frame/lasting.h"
#include "frame/traceback.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

// Set by the first create step; a module's process-wide state belongs to the
// interpreter that made it.
std::int64_t g_owner_interpreter = -1;

// major.minor of a version text such as "3.11.7 (main, ...)", cut to fit
// `size` bytes with its terminating zero.
void major_minor(const char* version, char* text, std::size_t size) {
    std::size_t length = 0;
    int dots = 0;
    // Copies until the end, a space, the second dot or the last byte before the terminator:
    // "3.11.7 (main, ...)" stops at the dot after 11 and gives "3.11".
    for (const char* p = version; *p && *p != ' ' && length + 1 < size; ++p) {
        if (*p == '.' && ++dots == 2) break;
        text[length++] = *p;
    }
    text[length] = '\0';
}

// Copies one attribute of the module spec onto the new module.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                   bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // A spec without the attribute leaves the module entry unset; any other lookup error fails
        // create.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Only __path__ skips None, so a spec whose submodule_search_locations is None gets no
    // __path__.
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

}  // namespace

ModuleFrame::ModuleFrame(const ModuleInfo& info) noexcept : info_(info) {}

int ModuleFrame::check_interpreter() noexcept {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // The first call records the current interpreter; when the ID lookup gives -1 with an error
    // set, the record stays -1 and the next call records again.
    if (g_owner_interpreter == -1) {
        g_owner_interpreter = current;
        return current == -1 ? -1 : 0;
    }
    if (g_owner_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

PyObject* ModuleFrame::create(PyObject* spec) noexcept {
    if (check_interpreter() < 0) return nullptr;
    // An instance recorded by an earlier begin makes create return that same module as a new
    // reference; its exec then stops at guard, which returns 0.
    if (instance_) return Py_NewRef(instance_);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    // The import system would set these after create as well; they are
    // copied here for callers that run create alone and read them.
    if (copy_spec_attr(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true) < 0)
        return nullptr;
    return module.release();
}

int ModuleFrame::guard(PyObject* module) noexcept {
    if (!instance_) return 1;
    if (instance_ == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info_.name);
    return -1;
}

int ModuleFrame::warn_on_version_mismatch() noexcept {
    char compiled[16];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char running[16];
    major_minor(Py_GetVersion(), running, sizeof running);
    if (std::strcmp(running, compiled) == 0) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time version %s of module '%.100s' does not match runtime "
                            "version %s",
                            compiled, info_.qualified_name, running);
}

int ModuleFrame::begin(PyObject* module) noexcept {
    // The frame holds its own strong reference, released only by fail; dict_ is borrowed from it.
    instance_ = Py_NewRef(module);
    constants_ready_ = false;
    dict_ = PyModule_GetDict(module);
    if (!dict_) return -1;
    set_traceback_globals(dict_);

    builtins_module_ = Ref::borrow(PyImport_AddModule("builtins"));
    if (!builtins_module_ || !runtime_module()) return -1;
    if (PyDict_SetItemString(dict_, "__builtins__", builtins_module_.get()) < 0) return -1;
    if (warn_on_version_mismatch() < 0) return -1;

    empty_tuple_ = Ref::steal(PyTuple_New(0));
    empty_bytes_ = Ref::steal(PyBytes_FromStringAndSize("", 0));
    qualified_name_ = Ref::steal(PyUnicode_InternFromString(info_.qualified_name));
    if (!empty_tuple_ || !empty_bytes_ || !qualified_name_) return -1;
    // Made on the first begin only and kept across later ones, since fail leaves it in place.
    if (!init_entry_) init_entry_ = lasting_text("init ", info_.qualified_name);
    return init_entry_ ? 0 : -1;
}

int ModuleFrame::enter_module_table() noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = Ref::steal(PyUnicode_FromString(info_.qualified_name));
    if (!key) return -1;
    int present = PyDict_Contains(modules, key.get());
    // An existing entry under the qualified name, whatever module it holds, is left as it is.
    if (present != 0) return present < 0 ? -1 : 0;
    return PyDict_SetItem(modules, key.get(), instance_);
}

int ModuleFrame::cache_builtins() noexcept {
    // The new tuple is moved in only after every lookup succeeds, so a failure leaves builtins_
    // null rather than partly filled or stale.
    builtins_.reset();
    Ref cached = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(info_.builtins.size())));
    if (!cached) return -1;
    Py_ssize_t index = 0;
    for (const char* name : info_.builtins) {
        PyObject* value = PyObject_GetAttrString(builtins_module_.get(), name);
        if (!value) {
            // An unknown builtin reads as NameError, as a Python module's name lookup would report
            // it; other errors stand.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            }
            return -1;
        }
        PyTuple_SET_ITEM(cached.get(), index++, value);
    }
    builtins_ = std::move(cached);
    return 0;
}

int ModuleFrame::set_attr(const char* name, PyObject* value) noexcept {
    // Stolen before the null check, so set_attr("__test__", PyDict_New()) releases the dict
    // whether or not storing it succeeds.
    Ref owned = Ref::steal(value);
    if (!owned) return -1;
    return PyDict_SetItemString(dict_, name, owned.get());
}

PyObject* ModuleFrame::function_code(PyObject* name, int parameter_count,
                                     std::span<const char* const> variable_names,
                                     int first_line) const noexcept {
    const auto count = static_cast<Py_ssize_t>(variable_names.size());
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* interned = PyUnicode_InternFromString(variable_names[i]);
        if (!interned) return nullptr;
        PyTuple_SET_ITEM(names.get(), i, interned);
    }
    Ref file = Ref::steal(PyUnicode_InternFromString(info_.source_file));
    if (!file) return nullptr;
    PyObject* const no_objects = empty_tuple_.get();
    PyObject* const no_bytes = empty_bytes_.get();
    // The code object has empty bytecode, line table and exception table, no constants, names,
    // free or cell variables, no stack, and every variable as a local; `name` serves as both name
    // and qualified name.
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        parameter_count, 0, 0, static_cast<int>(count), 0, CO_OPTIMIZED | CO_NEWLOCALS, no_bytes,
        no_objects, no_objects, names.get(), no_objects, no_objects, file.get(), name, name,
        first_line, no_bytes, no_bytes));
}

int ModuleFrame::fail(int line, const char* file, std::source_location where) noexcept {
    // No entry before constants_ready, matching the early steps of exec; the file is the module's
    // source unless the caller names kStringSource.
    if (constants_ready_)
        add_traceback(init_entry_, file ? file : info_.source_file, line, where);
    // Resetting the record returns guard to its first-exec case, so a later exec runs every step
    // again.
    constants_ready_ = false;
    dict_ = nullptr;
    Py_CLEAR(instance_);
    return -1;
}

void ModuleFrame::traceback(const char* function, int line, std::source_location where) const
    noexcept {
    add_traceback(function, info_.source_file, line, where);
}

void ModuleFrame::raise_builtin(std::size_t index, PyObject* message) const noexcept {
    raise_cached_message(builtin(index), message);
}

void raise_cached_message(PyObject* type, PyObject* message) noexcept {
    // A null message means building it failed with the error pending, which is left to stand.
    if (!message) return;
    Ref args = Ref::steal(PyTuple_Pack(1, message));
    // PyTuple_Pack holds its own reference, so the caller's is released here whether or not
    // packing succeeded.
    Py_DECREF(message);
    if (!args) return;
    // A builtin rebound to a non-exception before import is refused as
    // `raise` refuses it.
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    // A tuple value is taken as the constructor's arguments, so the exception gets the message as
    // its one argument.
    PyErr_SetObject(type, args.get());
}

}  // namespace qv
