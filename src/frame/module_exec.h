// The exec step that every module of the package runs, the frame's steps and
// the module's own in one fixed order, and the module's definition record.
#pragma once

#include "frame/module_frame.h"

namespace qv {

// The module's own parts of the exec step. Each returns 0, or -1 with the
// error pending; the optional ones are null when the module has none.
struct ModuleSteps {
    int module_line;     // the line of failures outside the module's statements
    bool functions;      // has Python functions: the shared types, dispatchers
    bool array_views;    // takes array views: their types and their support
    int (*read_settings)();          // optional: the environment, right after begin
    int (*create_constants)();       // its strings and numbers
    int (*create_cached_objects)();  // objects made from them, once the builtins are cached
    int (*publish)();                // optional: its native entry points
    int (*run_statements)();         // 0, or the line of the statement that failed
};

// Runs the exec step on `module`, in this order:
//   1. the re-initialisation guard;
//   2. begin, the settings and the shared function types, the dispatchers'
//      preparation, the constants: failures here add no traceback entry;
//   3. the module table, the builtins, the cached objects, the publication,
//      the view types and the type sizes: the "init" entry at the module line;
//   4. the view support, at its "<stringsource>" line;
//   5. the module's statements, at their lines;
//   6. __test__, at the module line.
int exec_module(ModuleFrame& frame, PyObject* module, const ModuleSteps& steps) noexcept;

}  // namespace qv

// Defines the module's definition record and its entry symbol PyInit_<name>:
// the create step of `frame` (a ModuleFrame&), then the exec step with
// `steps` (a ModuleSteps). No methods, no per-module state: everything the
// module keeps is process-wide.
#define QV_DEFINE_MODULE(name, frame, steps)                                             \
    namespace {                                                                          \
    PyObject* qv_create_module(PyObject* spec, PyModuleDef*) noexcept {                  \
        return (frame).create(spec);                                                     \
    }                                                                                    \
    int qv_exec_module(PyObject* module) noexcept {                                      \
        return qv::exec_module((frame), module, (steps));                                \
    }                                                                                    \
    PyModuleDef_Slot qv_module_slots[] = {                                               \
        {Py_mod_create, reinterpret_cast<void*>(qv_create_module)},                      \
        {Py_mod_exec, reinterpret_cast<void*>(qv_exec_module)},                          \
        {0, nullptr},                                                                    \
    };                                                                                   \
    PyMethodDef qv_module_methods[] = {{nullptr, nullptr, 0, nullptr}};                  \
    PyModuleDef qv_module_definition = {                                                 \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, qv_module_methods, qv_module_slots,     \
        nullptr, nullptr, nullptr,                                                       \
    };                                                                                   \
    }                                                                                    \
    extern "C" PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&qv_module_definition); }
