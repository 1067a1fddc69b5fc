// The two-phase import frame that every extension module of the package runs:
// the create step and the frame's own steps of exec, which module_exec puts
// in their order, and what the modules ask of their frame.
#pragma once

#include "frame/ref.h"
#include "frame/traceback.h"

#include <source_location>
#include <span>

namespace qv {

struct ModuleInfo {
    const char* name;            // short name, as in the re-initialisation message
    const char* qualified_name;  // fixed in the module, whatever name it is imported under
    const char* source_file;     // file named by the module's traceback entries
    std::span<const char* const> builtins;  // builtins the module caches, in order
};

// A module lists the builtins it caches once, as the rows X(index, "name") of
// an X-macro, from which these make both its index enum and the names the
// frame looks up:
//     enum Builtin { MODULE_BUILTINS(QV_BUILTIN_INDEX) };
//     constexpr const char* kBuiltinNames[] = {MODULE_BUILTINS(QV_BUILTIN_NAME)};
#define QV_BUILTIN_INDEX(index, name) index,
#define QV_BUILTIN_NAME(index, name) name,

// The file named by entries of the steps that complete the array-view support.
inline constexpr const char kStringSource[] = "<stringsource>";

class ModuleFrame {
public:
    explicit ModuleFrame(const ModuleInfo& info) noexcept;
    ModuleFrame(const ModuleFrame&) = delete;
    ModuleFrame& operator=(const ModuleFrame&) = delete;

    // The Py_mod_create step: admits one interpreter per process and hands
    // back the module that already exists, if any.
    PyObject* create(PyObject* spec) noexcept;

    // Re-initialisation guard, the first thing exec does: 1 to proceed, 0
    // when this module is already initialised (exec succeeds at once), -1
    // with RuntimeError for any other module object.
    int guard(PyObject* module) noexcept;

    // Records the instance, fetches the dict, the builtins and the runtime
    // module, sets __builtins__, checks the interpreter version and creates
    // the shared empty tuple and bytes. Failures here add no traceback entry.
    int begin(PyObject* module) noexcept;

    // From here on a failure adds the "init" traceback entry.
    void constants_ready() noexcept { constants_ready_ = true; }

    // Enters the module in sys.modules under its qualified name when no entry
    // of that name exists.
    int enter_module_table() noexcept;
    // Caches info.builtins; a missing one raises NameError.
    int cache_builtins() noexcept;
    PyObject* builtin(std::size_t index) const noexcept {
        return PyTuple_GET_ITEM(builtins_.get(), static_cast<Py_ssize_t>(index));
    }
    // Raises the cached builtin `index` with `message` as its one argument,
    // as raise_cached_message does.
    QV_COLD void raise_builtin(std::size_t index, PyObject* message) const noexcept;

    // Stores `value` (a new reference, which is stolen) under `name` in the
    // module dict. A null value leaves the pending error.
    int set_attr(const char* name, PyObject* value) noexcept;

    // The code object that a function of the module and its variants share
    // as __code__, for introspection only (no executable code): the function
    // `name`, defined at `first_line` of the module's source file, whose
    // first `parameter_count` variable names are its parameters, the rest
    // its locals. Null with the error pending.
    PyObject* function_code(PyObject* name, int parameter_count,
                            std::span<const char* const> variable_names,
                            int first_line) const noexcept;

    // The failure exit of exec: adds the "init" entry once the constants
    // exist, drops the half-built module and clears the instance record.
    QV_COLD int fail(int line, const char* file = nullptr,
                     std::source_location where = std::source_location::current()) noexcept;

    // Adds an entry for a failure inside a function of this module.
    QV_COLD void traceback(const char* function, int line,
                           std::source_location where = std::source_location::current()) const
        noexcept;
    QV_COLD void traceback(const char* function, FailedAt failure) const noexcept {
        traceback(function, failure.line, failure.where);
    }

    const ModuleInfo& info() const noexcept { return info_; }
    PyObject* qualified_name_object() const noexcept { return qualified_name_.get(); }
    PyObject* module() const noexcept { return instance_; }
    PyObject* dict() const noexcept { return dict_; }
    PyObject* builtins_module() const noexcept { return builtins_module_.get(); }
    PyObject* empty_tuple() const noexcept { return empty_tuple_.get(); }

private:
    int check_interpreter() noexcept;
    int warn_on_version_mismatch() noexcept;

    const ModuleInfo& info_;
    const char* init_entry_ = nullptr;  // "init " + qualified name, made by the first begin
    PyObject* instance_ = nullptr;  // the instance record, one strong reference
    PyObject* dict_ = nullptr;      // borrowed from instance_
    bool constants_ready_ = false;
    Ref builtins_module_;
    Ref empty_tuple_, empty_bytes_, qualified_name_;
    Ref builtins_;  // tuple, in the order of info.builtins
};

// Raises `type` with `message` as its one argument. The message is a new
// reference, stolen: the failure's text, made where it fails. Null when
// making it failed, whose error then stands.
QV_COLD void raise_cached_message(PyObject* type, PyObject* message) noexcept;

}  // namespace qv
