#include "frame/lock_release.h"

#include <exception>
#include <unistd.h>

namespace qv {
namespace {

[[noreturn]] void wait_for_process_end() noexcept {
    for (;;) pause();
}

// Runs `step`, which may take the lock back, and blocks the thread for good
// when the exiting interpreter ends it there. The thread is ended by a forced
// unwind, the one exception that carries no C++ object and so has no
// exception_ptr; naming its type in the handler would bind a reference to
// that missing object. Leaving the handler would end the unwind, which glibc
// answers with an abort; never leaving it keeps the thread, and every frame
// below, where it is. A C++ exception ends the process, as noexcept would.
template <typename Step>
std::invoke_result_t<Step&> blocking_at_exit(Step step) noexcept {
    try {
        return step();
    } catch (...) {
        if (std::current_exception()) std::terminate();
        wait_for_process_end();
    }
}

}  // namespace

void take_lock_back(PyThreadState* released) noexcept {
    blocking_at_exit([released] { PyEval_RestoreThread(released); });
}

PyObject* call_python(PyObject* callable, PyObject* arg) noexcept {
    return blocking_at_exit([=] { return PyObject_CallOneArg(callable, arg); });
}

PyObject* call_python(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    return blocking_at_exit([=] { return PyObject_Call(callable, args, kwargs); });
}

PyObject* compare_python(PyObject* left, PyObject* right, int op) noexcept {
    return blocking_at_exit([=] { return PyObject_RichCompare(left, right, op); });
}

}  // namespace qv
