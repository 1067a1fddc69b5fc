// rank_kernels: an example kernel module for quorvane's rank-filter engine.
//
// brennik's _core moves a window over an image and, at every pixel, hands a
// kernel the histogram of the values under the window; the kernel turns it
// into the pixel's output. This module is the kernel author's side of that
// protocol, written as any kernel module outside the package is: it binds the
// engine's entry points through the public header <quorvane/brennik.h> at
// import, and its one function turns the caller's arrays into the engine's
// views and calls _core with the kernel asked for (kernel_module.h).
//
// Each kernel is written in its plainest correct form: one templated body
// for the eight (output, image) element-type combinations the engine
// publishes. Kernels run without the interpreter lock, once per pixel, so
// they touch no Python object and cannot fail. The histogram holds bin_count
// counts, those of the window for the footprint of 0s and 1s the module
// hands the engine; every scan is still bounded by bin_count rather than by
// the counts adding up, so that a kernel stays inside the histogram whatever
// counts it is given. rank_median.cpp is the median tuned for speed.
//
// Python API:
//     rank_filter(kind, image, footprint, out, mask=None, shift_x=0,
//                 shift_y=0, p=0.5, bins=0) -> out
//     KINDS: the kernels' names
#include "kernel_module.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

using kernel_module::Kernel;

// The engine's two-value helpers, bound at import like _core.
quorvane_pick_u8 g_max_u8, g_min_u8;
quorvane_pick_u16 g_max_u16, g_min_u16;

// ---------------------------------------------------------------------------
// Kernels

// What one kernel call sees of its window.
template <typename In>
struct Window {
    const Py_ssize_t* counts;  // count v at counts[v], for v < bins
    Py_ssize_t bins;
    Py_ssize_t cells;  // the population; at least 1 when a value is asked for
    In centre;
    double p;  // fparam0: the rank of kind "percentile"
};

// The value of 0-based rank k among the counted cells: the first value at
// which the running count passes k.
template <typename In>
Py_ssize_t value_of_rank(const Window<In>& w, Py_ssize_t k) {
    Py_ssize_t seen = 0;
    for (Py_ssize_t v = 0; v < w.bins; ++v) {
        seen += w.counts[v];
        if (seen > k) return v;
    }
    return w.bins - 1;  // only for counts that do not add up to the population
}

// The lower median: for an even count, the smaller of the middle two.
template <typename In>
double median(const Window<In>& w) {
    return static_cast<double>(value_of_rank(w, (w.cells - 1) / 2));
}

// Rank floor(p * (cells - 1)) for p in [0, 1]: 0 the minimum, 1 the maximum.
// Written so that no p, NaN included, gives a rank outside the cells.
template <typename In>
double percentile(const Window<In>& w) {
    const double last = static_cast<double>(w.cells - 1);
    const double rank = w.p * last;
    const Py_ssize_t k = rank > 0.0 ? (rank < last ? static_cast<Py_ssize_t>(rank) : w.cells - 1)
                                    : 0;
    return static_cast<double>(value_of_rank(w, k));
}

template <typename In>
double minimum(const Window<In>& w) {
    return static_cast<double>(value_of_rank(w, 0));
}

template <typename In>
double maximum(const Window<In>& w) {
    return static_cast<double>(value_of_rank(w, w.cells - 1));
}

// The centre value clamped to its window's range, with the engine's _max and
// _min. With a ring footprint this flattens isolated spikes and pits.
template <typename In>
double clip(const Window<In>& w) {
    // Counted values are image values, so both extremes fit in In.
    const In low = static_cast<In>(value_of_rank(w, 0));
    const In high = static_cast<In>(value_of_rank(w, w.cells - 1));
    if constexpr (std::is_same_v<In, std::uint8_t>) return g_min_u8(g_max_u8(w.centre, low), high);
    else return g_min_u16(g_max_u16(w.centre, low), high);
}

// Every product and partial sum is an integer below 2^53, so the sum is exact.
template <typename In>
double mean(const Window<In>& w) {
    double sum = 0.0;
    for (Py_ssize_t v = 1; v < w.bins; ++v)
        sum += static_cast<double>(v) * static_cast<double>(w.counts[v]);
    return sum / static_cast<double>(w.cells);
}

template <typename In>
double cell_count(const Window<In>& w) {
    return static_cast<double>(w.cells);
}

// A result as an output element: integers are rounded to nearest (ties to
// even) and saturated, so no conversion leaves the type's range.
template <typename Out>
Out to_output(double value) {
    if constexpr (std::is_floating_point_v<Out>) {
        return static_cast<Out>(value);
    } else {
        constexpr double top = std::numeric_limits<Out>::max();
        return static_cast<Out>(std::clamp(std::nearbyint(value), 0.0, top));
    }
}

// The population is a whole number, kept by the engine in steps of one.
inline Py_ssize_t cells_of(double population) {
    return population >= 1.0 ? static_cast<Py_ssize_t>(population) : 0;
}

// One value per pixel, in its first output element; 0 for an empty window
// (everything masked out or outside the image).
template <typename Out, typename In, double (*Value)(const Window<In>&)>
void one_value(Out* out, Py_ssize_t, quorvane_view histogram, double population, In centre,
               Py_ssize_t bins, Py_ssize_t, double p, double, Py_ssize_t, Py_ssize_t) {
    const Window<In> w{reinterpret_cast<const Py_ssize_t*>(histogram.data), bins,
                       cells_of(population), centre, p};
    out[0] = w.cells > 0 && bins > 0 ? to_output<Out>(Value(w)) : 0;
}

// The whole histogram: the pixel's first depth - 1 values get the counts of
// bins 0, 1, ... (0 past bin_count), the last one the population.
template <typename Out, typename In>
void whole_histogram(Out* out, Py_ssize_t depth, quorvane_view histogram, double population, In,
               Py_ssize_t bins, Py_ssize_t, double, double, Py_ssize_t, Py_ssize_t) {
    const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
    for (Py_ssize_t v = 0; v < depth - 1; ++v)
        out[v] = v < bins ? to_output<Out>(static_cast<double>(counts[v])) : 0;
    out[depth - 1] = to_output<Out>(population);
}

constexpr const char* kKinds[] = {"median", "percentile", "minimum", "maximum",
                                  "clip",   "mean",       "population", "histogram"};

template <typename Out, typename In>
Kernel<Out, In> kernel_for(int kind) {
    constexpr Kernel<Out, In> kernels[] = {
        one_value<Out, In, median<In>>,     one_value<Out, In, percentile<In>>,
        one_value<Out, In, minimum<In>>,    one_value<Out, In, maximum<In>>,
        one_value<Out, In, clip<In>>,       one_value<Out, In, mean<In>>,
        one_value<Out, In, cell_count<In>>, whole_histogram<Out, In>,
    };
    static_assert(std::size(kernels) == std::size(kKinds));
    return kernels[kind];
}

// ---------------------------------------------------------------------------
// rank_filter(kind, image, footprint, out, mask=None, shift_x=0, shift_y=0,
//             p=0.5, bins=0)

PyObject* rank_filter(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"kind",    "image",   "footprint", "out",  "mask",
                                     "shift_x", "shift_y", "p",         "bins", nullptr};
    const char* kind_name = nullptr;
    PyObject *image, *footprint, *out, *mask = Py_None;
    int shift_x = 0, shift_y = 0;
    double p = 0.5;
    Py_ssize_t bins = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOOO|Oiidn:rank_filter",
                                     const_cast<char**>(keywords), &kind_name, &image, &footprint,
                                     &out, &mask, &shift_x, &shift_y, &p, &bins)) {
        return nullptr;
    }
    int kind = 0;
    while (kind < static_cast<int>(std::size(kKinds)) && std::strcmp(kKinds[kind], kind_name) != 0)
        ++kind;
    if (kind == static_cast<int>(std::size(kKinds))) {
        return PyErr_Format(PyExc_ValueError, "unknown kind '%s'", kind_name);
    }

    kernel_module::Arrays arrays;
    kernel_module::Call call;
    if (!arrays.prepare(image, footprint, mask, out, shift_x, shift_y, bins, &call)) {
        return nullptr;
    }
    bool done = false;
    kernel_module::with_types(call, [&]<typename Out, typename In>(kernel_module::Types<Out, In>) {
        done = kernel_module::call_core(kernel_for<Out, In>(kind), call, p, 0);
    });
    return done ? Py_NewRef(out) : nullptr;
}

PyDoc_STRVAR(rank_filter_doc,
"rank_filter(kind, image, footprint, out, mask=None, shift_x=0, shift_y=0, p=0.5, bins=0)\n"
"--\n"
"\n"
"Runs the rank kernel `kind` (one of KINDS) over `image` and writes `out`;\n"
"returns `out`. rank_filter.py is the Python face of this function: it\n"
"prepares the arrays and checks what neither this function nor the engine\n"
"does (see its docstring).\n"
"\n"
"image      2-D uint8 or uint16.\n"
"footprint  2-D bool, uint8 or int8: its nonzero cells are the window,\n"
"           centred on its cell (rows // 2 + shift_y, cols // 2 + shift_x).\n"
"out        (rows, cols, depth) uint8, uint16, float32 or float64, writable,\n"
"           aligned, depth >= 1.\n"
"mask       None, or bool/uint8 of the image's shape: cells where it is 0\n"
"           are left out of every window.\n"
"p          the rank of kind 'percentile', in [0, 1].\n"
"bins       histogram size, 0 for the image type's full range.");

template <typename Function>
bool bind_pick(Function* slot, const char* key, const char* signature) {
    void* function = kernel_module::bind(key, signature);
    if (function != nullptr) *slot = reinterpret_cast<Function>(function);
    return function != nullptr;
}

int exec_module(PyObject* module) {
    if (!kernel_module::bind_cores() ||
        !bind_pick(&g_max_u8, QUORVANE_MAX_KEY_U8, QUORVANE_PICK_SIGNATURE_U8) ||
        !bind_pick(&g_min_u8, QUORVANE_MIN_KEY_U8, QUORVANE_PICK_SIGNATURE_U8) ||
        !bind_pick(&g_max_u16, QUORVANE_MAX_KEY_U16, QUORVANE_PICK_SIGNATURE_U16) ||
        !bind_pick(&g_min_u16, QUORVANE_MIN_KEY_U16, QUORVANE_PICK_SIGNATURE_U16)) {
        return -1;
    }

    PyObject* kinds = PyTuple_New(std::size(kKinds));
    if (kinds == nullptr) return -1;
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        PyObject* name = PyUnicode_FromString(kKinds[i]);
        if (name == nullptr) {
            Py_DECREF(kinds);
            return -1;
        }
        PyTuple_SET_ITEM(kinds, i, name);
    }
    const int added = PyModule_AddObjectRef(module, "KINDS", kinds);
    Py_DECREF(kinds);
    return added;
}

PyMethodDef kMethods[] = {
    {"rank_filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rank_filter)),
     METH_VARARGS | METH_KEYWORDS, rank_filter_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "rank_kernels",
    "Example kernel module for quorvane's rank-filter engine (brennik).",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rank_kernels(void) { return PyModuleDef_Init(&kModule); }
