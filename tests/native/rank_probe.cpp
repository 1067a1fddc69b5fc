// rank_probe: native kernels for the engine tests, for what a kernel written
// in Python cannot show. ctypes takes the interpreter lock back around a
// Python kernel, so only a native one can see that _core runs its kernels
// without the lock; and ctypes hands a Python kernel a copy of the histogram
// record, so only a native one can change the copy _core passed it.
//
// The kernels take a float64 output and a uint8 image (the _core key
// "__pyx_fuse_3_0_core") and write what they received into their pixel's
// output values:
//     [0]      1 when the kernel ran with the interpreter lock held, else 0
//     [1]      the population
//     [2]      extent 0 of the histogram record
//     [3 ...]  the counts of bins 0, 1, ..., as many as the depth has room for
//
// Python API:
//     KERNELS: {"record": address, "shrink_record": address}; the second
//     also sets extent 0 of its own copy of the record to 0 once it is done.
#include <quorvane/brennik.h>

#include <cstdint>
#include <type_traits>

namespace {

template <bool kShrinkRecord>
void probe(double* out, Py_ssize_t depth, quorvane_view histogram, double population,
           std::uint8_t, Py_ssize_t bin_count, Py_ssize_t, double, double, Py_ssize_t,
           Py_ssize_t) {
    if (depth < 3) return;
    out[0] = PyGILState_Check() ? 1.0 : 0.0;  // reads thread state only: safe without the lock
    out[1] = population;
    out[2] = static_cast<double>(histogram.extents[0]);
    const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
    for (Py_ssize_t v = 0; v < bin_count && v < depth - 3; ++v)
        out[3 + v] = static_cast<double>(counts[v]);
    if constexpr (kShrinkRecord) {
        histogram.extents[0] = 0;
        // Nothing reads the copy again: make sure the store is made.
        asm volatile("" : : "r"(&histogram) : "memory");
    }
}

static_assert(std::is_same_v<decltype(&probe<false>), quorvane_kernel_f64_u8>);

int exec_module(PyObject* module) {
    PyObject* kernels = Py_BuildValue(
        "{s:N,s:N}", "record", PyLong_FromVoidPtr(reinterpret_cast<void*>(&probe<false>)),
        "shrink_record", PyLong_FromVoidPtr(reinterpret_cast<void*>(&probe<true>)));
    if (kernels == nullptr) return -1;
    const int added = PyModule_AddObjectRef(module, "KERNELS", kernels);
    Py_DECREF(kernels);
    return added;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "rank_probe",
    "Native kernels for the tests of quorvane's rank-filter engine.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rank_probe(void) { return PyModuleDef_Init(&kModule); }
