// Handing the interpreter lock over and taking it back: work done without
// the lock, and calls that may run Python code, during which the interpreter
// passes the lock between threads.
//
// While the interpreter exits, CPython 3.11 ends any other thread that takes
// the lock back by unwinding its stack (pthread_exit). Our frames on that
// path are noexcept, so the unwind would abort the process; without noexcept
// their destructors would run without the lock. Such a thread is blocked
// instead, where it would have been ended, until the process ends: later
// CPython versions do the same.
#pragma once

#include "frame/ref.h"

#include <type_traits>

namespace qv {

// Takes the lock back for `released`, the state PyEval_SaveThread returned.
// A thread that the exiting interpreter ends never returns from it.
void take_lock_back(PyThreadState* released) noexcept;

// Runs `work` without the lock and returns what it returns. The work must
// touch no Python object.
template <typename Work>
std::invoke_result_t<Work&> without_lock(Work work) noexcept {
    PyThreadState* const released = PyEval_SaveThread();
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        take_lock_back(released);
    } else {
        auto result = work();
        take_lock_back(released);
        return result;
    }
}

// PyObject_CallOneArg and PyObject_Call, for the callables that the modules'
// functions look up at run time (NumPy's, some of them written in Python). A
// thread that the exiting interpreter ends during the call never returns
// from it.
PyObject* call_python(PyObject* callable, PyObject* arg) noexcept;
PyObject* call_python(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;
// PyObject_RichCompare, likewise: NumPy compares a large array without the
// lock.
PyObject* compare_python(PyObject* left, PyObject* right, int op) noexcept;

}  // namespace qv
