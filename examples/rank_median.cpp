// rank_median: the median kernel of rank_kernels, tuned for speed, for the
// demo and the benchmark. It shares rank_kernels' binding and call
// (kernel_module.h) and gives the same results: the lower median of every
// window (the smaller middle value for an even count), 0 for an empty one.
//
// The tuned part is the search for the median's bin. Consecutive windows
// differ in a few edge cells, so the median moves little from one pixel to
// the next: each search starts from the previous pixel's result, which the
// kernel keeps in a state of its own, and counts the cells below it with wide
// vector additions. There are two builds of the search: one with 16-byte
// vectors, which every x86-64 processor runs, and one with AVX2's 32-byte
// vectors, chosen at import when the processor has AVX2.
//
// The environment variable QUORVANE_SIMD, read once at import, caps that
// choice: "scalar" keeps the path every x86-64 processor runs, "avx2" and
// "avx512" allow AVX2 (there is no wider path here); any other value is
// ignored with a RuntimeWarning. The processor still decides within the cap.
//
// Python API:
//     median(image, footprint, out, mask=None, shift_x=0, shift_y=0, bins=0)
//         -> out
//     SIMD: the search in use, "avx2" or "scalar"
#include "kernel_module.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Vectors of kBytes / 8 counts.
template <int kBytes>
struct VectorOf;

template <>
struct VectorOf<16> {
    using Type = std::uint64_t __attribute__((vector_size(16)));
};

template <>
struct VectorOf<32> {
    using Type = std::uint64_t __attribute__((vector_size(32)));
};

template <int kBytes>
using Lanes = typename VectorOf<kBytes>::Type;

// counts[first] + ... + counts[last - 1]. The sum is formed modulo 2^64, so
// that no set of counts, however inconsistent, can overflow; for real counts
// it is exact. Four independent vectors of partial sums let the loop run as
// wide additions rather than one dependent chain of scalar ones.
template <int kBytes>
[[gnu::always_inline]] inline Py_ssize_t sum_counts(const Py_ssize_t* counts, Py_ssize_t first,
                                                    Py_ssize_t last) {
    using Vector = Lanes<kBytes>;
    constexpr Py_ssize_t kWidth = kBytes / 8;
    Vector part[4] = {};
    Py_ssize_t v = first;
    for (; last - v >= 4 * kWidth; v += 4 * kWidth) {
        for (int j = 0; j < 4; ++j) {
            Vector some;
            std::memcpy(&some, counts + v + j * kWidth, sizeof some);  // no alignment assumed
            part[j] += some;
        }
    }
    const Vector all = (part[0] + part[1]) + (part[2] + part[3]);
    std::uint64_t total = 0;
    for (Py_ssize_t j = 0; j < kWidth; ++j) total += all[j];
    for (; v < last; ++v) total += static_cast<std::uint64_t>(counts[v]);
    return static_cast<Py_ssize_t>(total);  // modular (C++20)
}

// From v, whose cells below it number `below`, the value of rank k: the
// smallest v whose running count exceeds k. Walks down or up, one bin at a
// time, within [0, bins - 1].
inline Py_ssize_t walk_to_rank(const Py_ssize_t* counts, Py_ssize_t bins, Py_ssize_t k,
                               Py_ssize_t v, Py_ssize_t below) {
    if (below > k) {
        // Downwards until the cells below v are at most k.
        while (v > 0) {
            below -= counts[--v];
            if (below <= k) break;
        }
        return v;
    }
    // Upwards while the cells up to v are at most k.
    while (v < bins - 1 && below + counts[v] <= k) below += counts[v++];
    return v;
}

// kFirstOf[t] keeps the first t of a block of 8 counts: lane j is all ones
// when j < t, else 0.
struct BlockMasks {
    alignas(64) std::uint64_t keep[8][8];
};

constexpr BlockMasks make_block_masks() {
    BlockMasks masks{};
    for (int t = 0; t < 8; ++t)
        for (int j = 0; j < 8; ++j) masks.keep[t][j] = j < t ? ~std::uint64_t{0} : 0;
    return masks;
}

constexpr BlockMasks kFirstOf = make_block_masks();

// The counts of the 8-bin block at `block` (total), and of its first t bins
// (first), without a branch on t.
template <int kBytes>
[[gnu::always_inline]] inline void block_sums(const Py_ssize_t* block, Py_ssize_t t,
                                              Py_ssize_t& total, Py_ssize_t& first) {
    using Vector = Lanes<kBytes>;
    constexpr int kWidth = kBytes / 8;
    Vector all = {}, kept = {};
    for (int j = 0; j < 8; j += kWidth) {
        Vector some, mask;
        std::memcpy(&some, block + j, sizeof some);  // no alignment assumed
        std::memcpy(&mask, kFirstOf.keep[t] + j, sizeof mask);
        all += some;
        kept += some & mask;
    }
    std::uint64_t all_sum = 0, kept_sum = 0;
    for (int j = 0; j < kWidth; ++j) {
        all_sum += all[j];
        kept_sum += kept[j];
    }
    total = static_cast<Py_ssize_t>(all_sum);  // modular (C++20)
    first = static_cast<Py_ssize_t>(kept_sum);
}

// The value of rank k (0 <= k < cells) found from `start`, the value of a
// neighbouring window's result, with vectors of kBytes.
//
// Consecutive windows differ in a few edge cells, so the rank moves little
// from one pixel to the next: on a photograph it stays put or moves by one
// bin at nine pixels out of ten. The cells below `start` come from one plain
// sum over the shorter side of the histogram, with no compare between the
// additions: whole 8-bin blocks, which keeps the sum's loop count steady
// while the rank moves, and the part of start's own block below it taken
// with a mask rather than a loop. The result is then start, or the bin below
// or above it, chosen without a jump; only a longer move takes a walk.
//
// For consistent counts the result is the smallest v whose running count
// exceeds k, whatever `start` is; for inconsistent ones it stays within
// [0, bins - 1] and every read within the histogram.
template <int kBytes>
[[gnu::always_inline]] inline Py_ssize_t rank_value_from(const Py_ssize_t* counts,
                                                         Py_ssize_t bins, Py_ssize_t cells,
                                                         Py_ssize_t k, Py_ssize_t start) {
    const Py_ssize_t v = std::clamp<Py_ssize_t>(start, 0, bins - 1);
    if (bins < 8) return walk_to_rank(counts, bins, k, v, sum_counts<kBytes>(counts, 0, v));
    // v's block of 8 bins, kept inside the histogram.
    const Py_ssize_t block = std::min(v - v % 8, bins - 8);
    const Py_ssize_t after = block + 8;
    Py_ssize_t in_block, below_in_block;
    block_sums<kBytes>(counts + block, v - block, in_block, below_in_block);
    // The cells below v.
    const Py_ssize_t below =
        block <= bins - after
            ? sum_counts<kBytes>(counts, 0, block) + below_in_block
            : cells - sum_counts<kBytes>(counts, after, bins) - in_block + below_in_block;
    // v - 1, v or v + 1, whichever holds rank k when one of them does.
    const Py_ssize_t at = counts[v];
    const bool down = below > k;      // rank k lies below v
    const bool up = below + at <= k;  // rank k lies above v
    const Py_ssize_t under = v > 0 ? counts[v - 1] : 0;
    const Py_ssize_t over = v < bins - 1 ? counts[v + 1] : 0;
    const bool one_down = v > 0 && below - under <= k;
    const bool one_up = v < bins - 1 && below + at + over > k;
    if ((down && !one_down) || (up && !one_up)) return walk_to_rank(counts, bins, k, v, below);
    return v + static_cast<Py_ssize_t>(up) - static_cast<Py_ssize_t>(down);
}

// State that a kernel keeps from one pixel to the next within one engine
// call: the result of the previous pixel. The module makes one per call and
// passes its address through the engine's first integer parameter.
struct RankState {
    Py_ssize_t previous;
};

inline RankState* state_of(Py_ssize_t iparam0) {
    return reinterpret_cast<RankState*>(static_cast<std::intptr_t>(iparam0));
}

// The bin index v as an output element, saturated.
template <typename Out>
inline Out to_output(Py_ssize_t value) {
    if constexpr (std::is_floating_point_v<Out>) {
        return static_cast<Out>(value);  // below 2^16: exact
    } else {
        constexpr Py_ssize_t top = std::numeric_limits<Out>::max();
        return static_cast<Out>(std::clamp<Py_ssize_t>(value, 0, top));
    }
}

// The lower median of the window, searched from the previous pixel's, with
// vectors of kBytes.
template <typename Out, int kBytes>
[[gnu::always_inline]] inline void median(Out* out, const quorvane_view& histogram,
                                          double population, Py_ssize_t bins,
                                          Py_ssize_t iparam0) {
    // The engine moves the population in whole steps; the range test keeps
    // the conversion defined whatever value arrives.
    const bool counted = population >= 1.0 && population < 0x1p53 && bins >= 1;
    const Py_ssize_t cells = counted ? static_cast<Py_ssize_t>(population) : 0;
    if (cells == 0) {
        out[0] = 0;
        return;
    }
    const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
    RankState* state = state_of(iparam0);
    state->previous =
        rank_value_from<kBytes>(counts, bins, cells, (cells - 1) / 2, state->previous);
    out[0] = to_output<Out>(state->previous);
}

template <typename Out, typename In>
void median_kernel(Out* out, Py_ssize_t, quorvane_view histogram, double population, In,
                   Py_ssize_t bins, Py_ssize_t, double, double, Py_ssize_t iparam0, Py_ssize_t) {
    median<Out, 16>(out, histogram, population, bins, iparam0);
}

template <typename Out, typename In>
__attribute__((target("avx2"))) void median_kernel_avx2(Out* out, Py_ssize_t,
                                                        quorvane_view histogram,
                                                        double population, In, Py_ssize_t bins,
                                                        Py_ssize_t, double, double,
                                                        Py_ssize_t iparam0, Py_ssize_t) {
    median<Out, 32>(out, histogram, population, bins, iparam0);
}

// Set once at import, before any kernel runs.
bool g_avx2 = false;

// median(image, footprint, out, mask=None, shift_x=0, shift_y=0, bins=0)
PyObject* median_filter(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"image",   "footprint", "out",  "mask",
                                     "shift_x", "shift_y",   "bins", nullptr};
    PyObject *image, *footprint, *out, *mask = Py_None;
    int shift_x = 0, shift_y = 0;
    Py_ssize_t bins = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Oiin:median", const_cast<char**>(keywords),
                                     &image, &footprint, &out, &mask, &shift_x, &shift_y, &bins)) {
        return nullptr;
    }
    kernel_module::Arrays arrays;
    kernel_module::Call call;
    if (!arrays.prepare(image, footprint, mask, out, shift_x, shift_y, bins, &call)) {
        return nullptr;
    }
    // The first search starts from the middle of the histogram. The engine
    // hands the state's address to every kernel call of this one call.
    RankState state{call.bins / 2};
    const auto state_address = static_cast<Py_ssize_t>(reinterpret_cast<std::intptr_t>(&state));
    bool done = false;
    kernel_module::with_types(call, [&]<typename Out, typename In>(kernel_module::Types<Out, In>) {
        const kernel_module::Kernel<Out, In> kernel =
            g_avx2 ? median_kernel_avx2<Out, In> : median_kernel<Out, In>;
        done = kernel_module::call_core(kernel, call, 0.0, state_address);
    });
    return done ? Py_NewRef(out) : nullptr;
}

// Whether QUORVANE_SIMD lets the module choose AVX2; false with an exception
// set when the warning about an unknown value was made an error.
bool simd_cap_allows_avx2(bool* allowed) {
    const char* cap = std::getenv("QUORVANE_SIMD");
    *allowed = true;
    if (cap == nullptr || *cap == '\0') return true;
    if (std::strcmp(cap, "scalar") == 0) {
        *allowed = false;
        return true;
    }
    if (std::strcmp(cap, "avx2") == 0 || std::strcmp(cap, "avx512") == 0) return true;
    // The same words as the package's own modules use.
    PyObject* text = PyUnicode_DecodeFSDefault(cap);
    if (!text) return false;
    const int warned = PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                        "unknown QUORVANE_SIMD value %R ignored; expected "
                                        "'scalar', 'avx2' or 'avx512'",
                                        text);
    Py_DECREF(text);
    return warned == 0;
}

int exec_module(PyObject* module) {
    bool allowed;
    if (!simd_cap_allows_avx2(&allowed) || !kernel_module::bind_cores()) return -1;
    __builtin_cpu_init();
    g_avx2 = allowed && __builtin_cpu_supports("avx2");
    return PyModule_AddStringConstant(module, "SIMD", g_avx2 ? "avx2" : "scalar");
}

PyDoc_STRVAR(median_doc,
"median(image, footprint, out, mask=None, shift_x=0, shift_y=0, bins=0)\n"
"--\n"
"\n"
"Writes the lower median of every window of `image` to out[..., 0] (0 for\n"
"an empty window) and returns `out`. The arguments are those of\n"
"rank_kernels.rank_filter; rank_filter.median is its Python face.");

PyMethodDef kMethods[] = {
    {"median", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(median_filter)),
     METH_VARARGS | METH_KEYWORDS, median_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "rank_median",
    "The median kernel of rank_kernels, tuned for speed.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rank_median(void) { return PyModuleDef_Init(&kModule); }
