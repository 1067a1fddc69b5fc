/*
 * Drives a module's exec step: the frame's own steps and the module's steps run in the fixed order
 * that ModuleSteps documents, and the first failure goes to frame.fail, which drops the half-built
 * module and names the module line, a statement's line or a "<stringsource>" line.
 */
#include "frame/module_exec.h"

#include "frame/array_view.h"
#include "frame/function_types.h"
#include "frame/fused_dispatch.h"
#include "frame/layout_enum.h"
#include "frame/type_sizes.h"

namespace qv {
namespace {

// Each step runs when the module has it.
int run_optional(int (*step)()) { return step ? step() : 0; }

}  // namespace

int exec_module(ModuleFrame& frame, PyObject* module, const ModuleSteps& steps) noexcept {
    // guard's 0 (this module already initialised) and -1 are returned as they are; only 1 runs the
    // rest.
    if (const int proceed = frame.guard(module); proceed <= 0) return proceed;
    if (frame.begin(module) < 0 || run_optional(steps.read_settings) < 0 ||
        (steps.functions && fetch_function_types() < 0))
        return frame.fail(steps.module_line);
    if (steps.functions) prepare_dispatch();
    if (steps.create_constants() < 0) return frame.fail(steps.module_line);
    // Failures from here on add the "init" traceback entry.
    frame.constants_ready();

    if (frame.enter_module_table() < 0 || frame.cache_builtins() < 0 ||
        steps.create_cached_objects() < 0 || run_optional(steps.publish) < 0 ||
        (steps.array_views && ready_view_types(frame.info().qualified_name) < 0) ||
        check_type_sizes() < 0)
        return frame.fail(steps.module_line);
    if (steps.array_views) {
        if (int line = complete_view_support(frame.dict(), frame.qualified_name_object()))
            return frame.fail(line, kStringSource);
    }
    if (int line = steps.run_statements()) return frame.fail(line);
    if (frame.set_attr("__test__", PyDict_New()) < 0) return frame.fail(steps.module_line);
    return 0;
}

}  // namespace qv
