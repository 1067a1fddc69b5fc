// rank_kernels: an example kernel module for quorvane's rank-filter engine.
//
// brennik moves a window over an image and, at every pixel, hands a kernel
// the histogram of the values under the window; the kernel turns that
// histogram into the pixel's output. This module is the consumer's side of
// that contract, written the way any kernel module outside the package is:
//   - at import it binds the engine's entry points through the public header
//     <quorvane/brennik.h>, by key and by exact signature text;
//   - it acquires the caller's arrays itself (buffer protocol) and passes the
//     engine views whose owner is the exporting array, which stays valid
//     because the buffers are held until the engine returns;
//   - every kernel is one templated body, instantiated for the eight
//     (output, image) element-type combinations the engine publishes.
//
// Python API:
//     rank_filter(kind, image, footprint, out, mask=None, shift_x=0,
//                 shift_y=0, p=0.5, bins=0) -> out
#include <quorvane/brennik.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

namespace {

static_assert(std::endian::native == std::endian::little,
              "buffer formats are read as native little-endian");

// ---------------------------------------------------------------------------
// Entry points, bound once at import.
//
// They are written only while the module executes (interpreter lock held),
// before any kernel can run, and only read afterwards, so the kernels may
// read them without the lock.

struct Entries {
    quorvane_core_u8_u8 core_u8_u8;
    quorvane_core_u8_u16 core_u8_u16;
    quorvane_core_u16_u8 core_u16_u8;
    quorvane_core_u16_u16 core_u16_u16;
    quorvane_core_f32_u8 core_f32_u8;
    quorvane_core_f32_u16 core_f32_u16;
    quorvane_core_f64_u8 core_f64_u8;
    quorvane_core_f64_u16 core_f64_u16;
    quorvane_pick_u8 max_u8;
    quorvane_pick_u8 min_u8;
    quorvane_pick_u16 max_u16;
    quorvane_pick_u16 min_u16;
};

Entries g_entries{};

// The engine's two-value helpers, by image element type.
template <typename In>
inline In pick_max(In a, In b) {
    if constexpr (std::is_same_v<In, std::uint8_t>) return g_entries.max_u8(a, b);
    else return g_entries.max_u16(a, b);
}

template <typename In>
inline In pick_min(In a, In b) {
    if constexpr (std::is_same_v<In, std::uint8_t>) return g_entries.min_u8(a, b);
    else return g_entries.min_u16(a, b);
}

// ---------------------------------------------------------------------------
// Kernels.
//
// They run without the interpreter lock, once per pixel, so they touch no
// Python object, allocate nothing and cannot fail. Every result is defined
// for any histogram: a footprint holding values other than 0 and 1 can leave
// the engine's counts inconsistent (even negative), and the scans below are
// bounded by bin_count rather than trusting the counts to add up.

template <typename Out, typename In>
using Kernel = void (*)(Out* out, Py_ssize_t depth, quorvane_view histogram, double population,
                        In centre, Py_ssize_t bins, Py_ssize_t middle, double fparam0,
                        double fparam1, Py_ssize_t iparam0, Py_ssize_t iparam1);

// A result as an output element: integers are rounded to nearest (ties to
// even) and saturated, so no conversion leaves the type's range. The rounding
// is done here rather than by the C library, whose call would cost more than
// a whole median.
template <typename Out>
inline Out saturate(double value) {
    if constexpr (std::is_floating_point_v<Out>) {
        return static_cast<Out>(value);  // results are image values or counts: in range
    } else {
        constexpr Out top = std::numeric_limits<Out>::max();
        if (!(value > 0.0)) return 0;  // NaN too
        if (value >= static_cast<double>(top)) return top;
        // 0 < value < top: the truncation is in range and exact, and so is
        // the fraction it leaves.
        const Out whole = static_cast<Out>(value);
        const double fraction = value - static_cast<double>(whole);
        const bool up = fraction > 0.5 || (fraction == 0.5 && (whole & 1) != 0);
        return static_cast<Out>(whole + (up ? 1 : 0));
    }
}

// A histogram index as an output element, saturated.
template <typename Out>
inline Out store_index(Py_ssize_t value) {
    if constexpr (std::is_floating_point_v<Out>) {
        return static_cast<Out>(value);  // below 2^16 + 1: exact
    } else {
        constexpr Py_ssize_t top = std::numeric_limits<Out>::max();
        return static_cast<Out>(std::clamp<Py_ssize_t>(value, 0, top));
    }
}

// The number of counted cells. The engine moves the population in whole
// steps, so the conversion is exact; the range test keeps it defined whatever
// value arrives.
inline Py_ssize_t cell_count(double population) {
    return (population >= 1.0 && population < 0x1p53) ? static_cast<Py_ssize_t>(population) : 0;
}

template <typename In>
struct Window {
    const Py_ssize_t* counts;  // count v at counts[v], v < bins
    Py_ssize_t bins;
    Py_ssize_t cells;  // >= 1: empty windows never reach a value function
    In centre;
    double param;
};

// The value of 0-based rank k (0 <= k < cells) among the counted cells.
//
// Used for the extremes, where it walks the histogram from whichever end is
// nearer to the rank: a minimum or maximum stops at the first occupied bin
// from its end. The loop is a running sum compared with a fixed target; the
// bound on v never decides for consistent counts and is there so that
// inconsistent ones cannot walk off the histogram.
inline Py_ssize_t rank_value(const Py_ssize_t* counts, Py_ssize_t bins, Py_ssize_t cells,
                             Py_ssize_t k) {
    const Py_ssize_t above = cells - 1 - k;  // cells ranked after k
    if (k <= above) {
        Py_ssize_t v = 0;
        Py_ssize_t seen = counts[0];
        while (seen <= k && v < bins - 1) seen += counts[++v];
        return v;
    }
    Py_ssize_t v = bins - 1;
    Py_ssize_t seen = counts[v];
    while (seen <= above && v > 0) seen += counts[--v];
    return v;
}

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

// The 0-based rank that a kind selects among `cells` counted cells.
// The lower median: for an even number of cells, the smaller of the middle two.
inline Py_ssize_t median_rank(Py_ssize_t cells, double) { return (cells - 1) / 2; }

// Rank floor(p * (cells - 1)), p in [0, 1]: p = 0 is the minimum, 1 the
// maximum, 0.5 the lower median.
inline Py_ssize_t percentile_rank(Py_ssize_t cells, double p) {
    const double last = static_cast<double>(cells - 1);
    const double t = p * last;
    return t > 0.0 ? (t < last ? static_cast<Py_ssize_t>(t) : cells - 1) : 0;
}

// One order statistic per pixel, found from the previous pixel's when the
// caller passes a RankState, else from the middle of the histogram. Find is
// rank_value_from with the vectors of one processor family.
template <typename Out, typename In, Py_ssize_t (*Rank)(Py_ssize_t, double),
          Py_ssize_t (*Find)(const Py_ssize_t*, Py_ssize_t, Py_ssize_t, Py_ssize_t, Py_ssize_t)>
[[gnu::always_inline]] inline void order_statistic(Out* out, const quorvane_view& histogram,
                                                   double population, Py_ssize_t bins,
                                                   Py_ssize_t middle, double fparam0,
                                                   Py_ssize_t iparam0) {
    const Py_ssize_t cells = bins >= 1 ? cell_count(population) : 0;
    if (cells == 0) {
        out[0] = 0;
        return;
    }
    const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
    RankState* state = state_of(iparam0);
    const Py_ssize_t start = state != nullptr ? state->previous : middle;
    const Py_ssize_t v = Find(counts, bins, cells, Rank(cells, fparam0), start);
    if (state != nullptr) state->previous = v;
    out[0] = store_index<Out>(v);
}

// The order kernels for every x86-64 processor (16-byte vectors) and for
// those with AVX2 (32-byte vectors, which read the histogram in half the
// loads). kernel_for picks one by what the processor has, checked once at
// import.
template <typename Out, typename In, Py_ssize_t (*Rank)(Py_ssize_t, double)>
void order_kernel(Out* out, Py_ssize_t, quorvane_view histogram, double population, In,
                  Py_ssize_t bins, Py_ssize_t middle, double fparam0, double, Py_ssize_t iparam0,
                  Py_ssize_t) {
    order_statistic<Out, In, Rank, rank_value_from<16>>(
        out, histogram, population, bins, middle, fparam0, iparam0);
}

template <typename Out, typename In, Py_ssize_t (*Rank)(Py_ssize_t, double)>
__attribute__((target("avx2"))) void order_kernel_avx2(Out* out, Py_ssize_t,
                                                       quorvane_view histogram, double population,
                                                       In, Py_ssize_t bins, Py_ssize_t middle,
                                                       double fparam0, double, Py_ssize_t iparam0,
                                                       Py_ssize_t) {
    order_statistic<Out, In, Rank, rank_value_from<32>>(
        out, histogram, population, bins, middle, fparam0, iparam0);
}

// Written once at import, before any kernel runs (as g_entries).
bool g_has_avx2 = false;

template <typename In>
double minimum_value(const Window<In>& w) {
    return static_cast<double>(rank_value(w.counts, w.bins, w.cells, 0));
}

template <typename In>
double maximum_value(const Window<In>& w) {
    return static_cast<double>(rank_value(w.counts, w.bins, w.cells, w.cells - 1));
}

// The centre value clamped to the range of its window. With a footprint
// that leaves the centre out (a ring), this flattens isolated spikes and
// pits while leaving every other pixel as it is.
template <typename In>
double clip_value(const Window<In>& w) {
    // Counted values are image values, so both extremes fit in In.
    const In low = static_cast<In>(rank_value(w.counts, w.bins, w.cells, 0));
    const In high = static_cast<In>(rank_value(w.counts, w.bins, w.cells, w.cells - 1));
    return static_cast<double>(pick_min<In>(pick_max<In>(w.centre, low), high));
}

// Every product and partial sum is an integer below 2^53, so the sum is exact.
template <typename In>
double mean_value(const Window<In>& w) {
    double sum = 0.0;
    for (Py_ssize_t v = 1; v < w.bins; ++v) {
        sum += static_cast<double>(v) * static_cast<double>(w.counts[v]);
    }
    return sum / static_cast<double>(w.cells);
}

template <typename In>
double population_value(const Window<In>& w) {
    return static_cast<double>(w.cells);
}

// One value per pixel, written to the pixel's first output element. An empty
// window (everything masked out or outside the image) gives 0.
template <typename Out, typename In, double (*Value)(const Window<In>&)>
void scalar_kernel(Out* out, Py_ssize_t, quorvane_view histogram, double population, In centre,
                   Py_ssize_t bins, Py_ssize_t, double fparam0, double, Py_ssize_t, Py_ssize_t) {
    const Py_ssize_t cells = bins >= 1 ? cell_count(population) : 0;
    if (cells == 0) {
        out[0] = 0;
        return;
    }
    const Window<In> w{reinterpret_cast<const Py_ssize_t*>(histogram.data), bins, cells, centre,
                       fparam0};
    out[0] = saturate<Out>(Value(w));
}

// The whole histogram: the pixel's first depth - 1 values get the counts of
// bins 0, 1, ... (0 past bin_count), the last value gets the population.
template <typename Out, typename In>
void histogram_kernel(Out* out, Py_ssize_t depth, quorvane_view histogram, double population, In,
                      Py_ssize_t bins, Py_ssize_t, double, double, Py_ssize_t, Py_ssize_t) {
    const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
    const Py_ssize_t copied = std::clamp<Py_ssize_t>(bins, 0, depth - 1);
    for (Py_ssize_t v = 0; v < copied; ++v) out[v] = saturate<Out>(static_cast<double>(counts[v]));
    for (Py_ssize_t v = copied; v < depth - 1; ++v) out[v] = 0;
    out[depth - 1] = saturate<Out>(population);
}

enum class Kind { median, percentile, minimum, maximum, clip, mean, population, histogram };

struct KindName {
    const char* name;
    Kind kind;
};

constexpr KindName kKinds[] = {
    {"median", Kind::median},   {"percentile", Kind::percentile}, {"minimum", Kind::minimum},
    {"maximum", Kind::maximum}, {"clip", Kind::clip},             {"mean", Kind::mean},
    {"population", Kind::population}, {"histogram", Kind::histogram},
};

template <typename Out, typename In>
Kernel<Out, In> kernel_for(Kind kind) {
    switch (kind) {
        case Kind::median:
            return g_has_avx2 ? order_kernel_avx2<Out, In, median_rank>
                              : order_kernel<Out, In, median_rank>;
        case Kind::percentile:
            return g_has_avx2 ? order_kernel_avx2<Out, In, percentile_rank>
                              : order_kernel<Out, In, percentile_rank>;
        case Kind::minimum: return scalar_kernel<Out, In, minimum_value<In>>;
        case Kind::maximum: return scalar_kernel<Out, In, maximum_value<In>>;
        case Kind::clip: return scalar_kernel<Out, In, clip_value<In>>;
        case Kind::mean: return scalar_kernel<Out, In, mean_value<In>>;
        case Kind::population: return scalar_kernel<Out, In, population_value<In>>;
        case Kind::histogram: return histogram_kernel<Out, In>;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Acquiring the caller's arrays

// A held buffer, released when it goes out of scope (always with the
// interpreter lock held: only the Python-facing function makes them).
struct Buffer {
    Py_buffer view{};
    bool held = false;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }

    bool acquire(PyObject* exporter, int flags) {
        if (PyObject_GetBuffer(exporter, &view, flags) != 0) return false;
        held = true;
        return true;
    }

    Py_ssize_t extent(int d) const { return view.shape[d]; }
    Py_ssize_t stride(int d) const { return view.strides[d]; }

    // The struct-module code of the element type, or 0 when the format is not
    // a single native code. '<' and '=' are native on this (little-endian) host.
    char code() const {
        const char* f = view.format != nullptr ? view.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        return (f[0] != '\0' && f[1] == '\0') ? f[0] : 0;
    }
};

// The engine's view of a held buffer. The owner is the exporting object,
// borrowed: the Buffer keeps it (and the memory) alive across the call.
quorvane_view view_of(const Buffer& b, PyObject* argument) {
    quorvane_view v{};
    v.owner = b.view.obj != nullptr ? b.view.obj : argument;
    v.data = static_cast<char*>(b.view.buf);
    for (int d = 0; d < b.view.ndim; ++d) {
        v.extents[d] = b.view.shape[d];
        v.strides[d] = b.view.strides[d];
        v.suboffsets[d] = -1;
    }
    return v;
}

// The view that stands for "no array": no mask.
quorvane_view empty_view() {
    quorvane_view v{};
    v.owner = Py_None;
    return v;
}

bool is_aligned(const void* p, Py_ssize_t alignment) {
    return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::uintptr_t>(alignment) == 0;
}

bool check_ndim(const Buffer& b, int ndim, const char* what) {
    if (b.view.ndim == ndim) return true;
    PyErr_Format(PyExc_ValueError, "%s must have %d dimensions, not %d", what, ndim, b.view.ndim);
    return false;
}

// Element code and size of an image, footprint, mask or output buffer.
bool check_type(const Buffer& b, const char* codes, const char* what, const char* expected) {
    const char c = b.code();
    const char* at = c != 0 ? std::strchr(codes, c) : nullptr;
    if (at != nullptr) {
        static constexpr struct {
            char code;
            Py_ssize_t size;
        } kSizes[] = {{'?', 1}, {'b', 1}, {'B', 1}, {'H', 2}, {'f', 4}, {'d', 8}};
        for (const auto& s : kSizes) {
            if (s.code == c && s.size == b.view.itemsize) return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s must hold %s elements (buffer format '%s', item size %zd)",
                 what, expected, b.view.format != nullptr ? b.view.format : "B",
                 b.view.itemsize);
    return false;
}

// Every image value the engine may count must have a bin.
template <typename In>
bool values_below(const Buffer& image, Py_ssize_t bins) {
    const char* row = static_cast<const char*>(image.view.buf);
    In top = 0;
    for (Py_ssize_t r = 0; r < image.extent(0); ++r, row += image.stride(0)) {
        const In* px = reinterpret_cast<const In*>(row);
        for (Py_ssize_t c = 0; c < image.extent(1); ++c) top = std::max(top, px[c]);
    }
    if (static_cast<Py_ssize_t>(top) < bins) return true;
    PyErr_Format(PyExc_ValueError, "image holds the value %d, which has no bin among bins=%zd",
                 static_cast<int>(top), bins);
    return false;
}

struct Job {
    quorvane_view image, footprint, mask, out;
    signed char col_shift, row_shift;
    double param;
    Py_ssize_t bins;
};

template <typename Out, typename In, typename Core>
void run(Core core, Kind kind, const Job& job) {
    // The order kernels keep their state of one call here; the engine hands
    // its address to every kernel call as the first integer pass-through
    // value and the call ends before the state does. The other kernels
    // ignore it. The second integer value is unused.
    RankState state{job.bins / 2};
    const auto state_address =
        static_cast<Py_ssize_t>(reinterpret_cast<std::intptr_t>(&state));
    core(kernel_for<Out, In>(kind), job.image, job.footprint, job.mask, job.out, job.col_shift,
         job.row_shift, job.param, 0.0, state_address, 0, job.bins);
}

void dispatch(char out_code, char in_code, Kind kind, const Job& job) {
    const bool wide = in_code == 'H';
    const Entries& e = g_entries;
    switch (out_code) {
        case 'B':
            return wide ? run<std::uint8_t, std::uint16_t>(e.core_u8_u16, kind, job)
                        : run<std::uint8_t, std::uint8_t>(e.core_u8_u8, kind, job);
        case 'H':
            return wide ? run<std::uint16_t, std::uint16_t>(e.core_u16_u16, kind, job)
                        : run<std::uint16_t, std::uint8_t>(e.core_u16_u8, kind, job);
        case 'f':
            return wide ? run<float, std::uint16_t>(e.core_f32_u16, kind, job)
                        : run<float, std::uint8_t>(e.core_f32_u8, kind, job);
        default:
            return wide ? run<double, std::uint16_t>(e.core_f64_u16, kind, job)
                        : run<double, std::uint8_t>(e.core_f64_u8, kind, job);
    }
}

// ---------------------------------------------------------------------------
// rank_filter(kind, image, footprint, out, mask=None, shift_x=0, shift_y=0,
//             p=0.5, bins=0)

PyObject* rank_filter(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"kind",    "image",   "footprint", "out",  "mask",
                                     "shift_x", "shift_y", "p",         "bins", nullptr};
    const char* kind_name = nullptr;
    PyObject *image_obj = nullptr, *footprint_obj = nullptr, *out_obj = nullptr;
    PyObject* mask_obj = Py_None;
    int shift_x = 0, shift_y = 0;
    double param = 0.5;
    Py_ssize_t bins = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOOO|Oiidn:rank_filter",
                                     const_cast<char**>(keywords), &kind_name, &image_obj,
                                     &footprint_obj, &out_obj, &mask_obj, &shift_x, &shift_y,
                                     &param, &bins)) {
        return nullptr;
    }

    const KindName* kind = nullptr;
    for (const auto& k : kKinds) {
        if (std::strcmp(k.name, kind_name) == 0) kind = &k;
    }
    if (kind == nullptr) {
        return PyErr_Format(PyExc_ValueError, "unknown kind '%s'", kind_name);
    }
    // The engine takes each shift as a signed byte.
    if (shift_x < -128 || shift_x > 127 || shift_y < -128 || shift_y > 127) {
        return PyErr_Format(PyExc_ValueError, "shifts must lie in [-128, 127], not (%d, %d)",
                            shift_x, shift_y);
    }
    if (!(param >= 0.0 && param <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "p must lie in [0, 1]");
        return nullptr;
    }
    if (bins < 0) {
        return PyErr_Format(PyExc_ValueError, "bins must not be negative, not %zd", bins);
    }

    // The engine tests none of the layout rules below: an array that broke
    // one would be read or written out of bounds, so they are all checked
    // here, before the call.
    Buffer image, footprint, mask, out;
    if (!image.acquire(image_obj, PyBUF_RECORDS_RO)) return nullptr;
    if (!check_ndim(image, 2, "image") ||
        !check_type(image, "BH", "image", "uint8 or uint16")) {
        return nullptr;
    }
    const Py_ssize_t rows = image.extent(0), cols = image.extent(1);
    const Py_ssize_t in_size = image.view.itemsize;
    if (cols > 1 && image.stride(1) != in_size) {
        PyErr_SetString(PyExc_ValueError, "image rows must be contiguous");
        return nullptr;
    }
    if (!is_aligned(image.view.buf, in_size) || image.stride(0) % in_size != 0) {
        PyErr_SetString(PyExc_ValueError, "image must be aligned to its element size");
        return nullptr;
    }

    if (!footprint.acquire(footprint_obj, PyBUF_RECORDS_RO)) return nullptr;
    if (!check_ndim(footprint, 2, "footprint") ||
        !check_type(footprint, "?Bb", "footprint", "bool, uint8 or int8")) {
        return nullptr;
    }
    if (footprint.extent(1) > 1 && footprint.stride(1) != 1) {
        PyErr_SetString(PyExc_ValueError, "footprint rows must be contiguous");
        return nullptr;
    }

    quorvane_view mask_view = empty_view();
    if (mask_obj != Py_None) {
        if (!mask.acquire(mask_obj, PyBUF_RECORDS_RO)) return nullptr;
        if (!check_ndim(mask, 2, "mask") || !check_type(mask, "?B", "mask", "bool or uint8")) {
            return nullptr;
        }
        if (mask.extent(0) != rows || mask.extent(1) != cols) {
            PyErr_SetString(PyExc_ValueError, "mask must have the image's shape");
            return nullptr;
        }
        // The engine reads the mask byte of (r, c) at r * cols + c.
        if (!PyBuffer_IsContiguous(&mask.view, 'C')) {
            PyErr_SetString(PyExc_ValueError, "mask must be C-contiguous");
            return nullptr;
        }
        mask_view = view_of(mask, mask_obj);
    }

    if (!out.acquire(out_obj, PyBUF_RECORDS)) return nullptr;
    if (!check_ndim(out, 3, "out") ||
        !check_type(out, "BHfd", "out", "uint8, uint16, float32 or float64")) {
        return nullptr;
    }
    const Py_ssize_t out_size = out.view.itemsize;
    if (out.extent(0) != rows || out.extent(1) != cols || out.extent(2) < 1) {
        PyErr_Format(PyExc_ValueError,
                     "out must have the shape (%zd, %zd, depth) with depth >= 1, not "
                     "(%zd, %zd, %zd)",
                     rows, cols, out.extent(0), out.extent(1), out.extent(2));
        return nullptr;
    }
    if (out.extent(2) > 1 && out.stride(2) != out_size) {
        PyErr_SetString(PyExc_ValueError, "the last axis of out must be contiguous");
        return nullptr;
    }
    if (!is_aligned(out.view.buf, out_size) || out.stride(0) % out_size != 0 ||
        out.stride(1) % out_size != 0) {
        PyErr_SetString(PyExc_ValueError, "out must be aligned to its element size");
        return nullptr;
    }

    const char in_code = image.code();
    const Py_ssize_t full_range = in_code == 'H' ? 65536 : 256;
    if (bins == 0) {
        bins = full_range;
    } else if (bins < full_range) {
        const bool ok = in_code == 'H' ? values_below<std::uint16_t>(image, bins)
                                       : values_below<std::uint8_t>(image, bins);
        if (!ok) return nullptr;
    }

    // The engine needs at least one pixel; an empty image has nothing to filter.
    if (rows > 0 && cols > 0) {
        const Job job{view_of(image, image_obj),
                      view_of(footprint, footprint_obj),
                      mask_view,
                      view_of(out, out_obj),
                      static_cast<signed char>(shift_x),
                      static_cast<signed char>(shift_y),
                      param,
                      bins};
        dispatch(out.code(), in_code, kind->kind, job);
        // The engine reports failure only as the pending exception.
        if (PyErr_Occurred()) return nullptr;
    }
    return Py_NewRef(out_obj);
}

// ---------------------------------------------------------------------------
// Module

// Replaces the pending exception with an ImportError that names the entry
// point and keeps the original as its cause.
void fail_binding(const char* key) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_ImportError,
                 "rank_kernels cannot bind '%s' of quorvane.filters.rank.brennik", key);
    if (value == nullptr) return;
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyException_SetContext(new_value, Py_NewRef(value));
    PyException_SetCause(new_value, value);  // steals
    PyErr_Restore(new_type, new_value, new_traceback);
}

template <typename Fn>
bool bind(Fn& slot, const char* key, const char* signature) {
    void* entry = quorvane_bind(key, signature);
    if (entry == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ImportError, "entry point '%s' is a null pointer", key);
        }
        fail_binding(key);
        return false;
    }
    slot = reinterpret_cast<Fn>(entry);
    return true;
}

int exec_module(PyObject* module) {
    // Bound into a local first, so a failed import leaves the entries that a
    // previous successful import bound untouched.
    Entries e{};
    const bool ok =
        bind(e.core_u8_u8, QUORVANE_CORE_KEY_U8_U8, QUORVANE_CORE_SIGNATURE_U8_U8) &&
        bind(e.core_u8_u16, QUORVANE_CORE_KEY_U8_U16, QUORVANE_CORE_SIGNATURE_U8_U16) &&
        bind(e.core_u16_u8, QUORVANE_CORE_KEY_U16_U8, QUORVANE_CORE_SIGNATURE_U16_U8) &&
        bind(e.core_u16_u16, QUORVANE_CORE_KEY_U16_U16, QUORVANE_CORE_SIGNATURE_U16_U16) &&
        bind(e.core_f32_u8, QUORVANE_CORE_KEY_F32_U8, QUORVANE_CORE_SIGNATURE_F32_U8) &&
        bind(e.core_f32_u16, QUORVANE_CORE_KEY_F32_U16, QUORVANE_CORE_SIGNATURE_F32_U16) &&
        bind(e.core_f64_u8, QUORVANE_CORE_KEY_F64_U8, QUORVANE_CORE_SIGNATURE_F64_U8) &&
        bind(e.core_f64_u16, QUORVANE_CORE_KEY_F64_U16, QUORVANE_CORE_SIGNATURE_F64_U16) &&
        bind(e.max_u8, QUORVANE_MAX_KEY_U8, QUORVANE_PICK_SIGNATURE_U8) &&
        bind(e.min_u8, QUORVANE_MIN_KEY_U8, QUORVANE_PICK_SIGNATURE_U8) &&
        bind(e.max_u16, QUORVANE_MAX_KEY_U16, QUORVANE_PICK_SIGNATURE_U16) &&
        bind(e.min_u16, QUORVANE_MIN_KEY_U16, QUORVANE_PICK_SIGNATURE_U16);
    if (!ok) return -1;

    PyObject* kinds = PyTuple_New(std::size(kKinds));
    if (kinds == nullptr) return -1;
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        PyObject* name = PyUnicode_FromString(kKinds[i].name);
        if (name == nullptr) {
            Py_DECREF(kinds);
            return -1;
        }
        PyTuple_SET_ITEM(kinds, i, name);
    }
    if (PyModule_AddObject(module, "KINDS", kinds) != 0) {
        Py_DECREF(kinds);
        return -1;
    }
    g_entries = e;
    __builtin_cpu_init();
    // QUORVANE_RANK_KERNELS_NO_AVX2 (any value) keeps the kernels that every
    // x86-64 processor runs, so that they can be checked on any machine.
    g_has_avx2 = __builtin_cpu_supports("avx2") &&
                 std::getenv("QUORVANE_RANK_KERNELS_NO_AVX2") == nullptr;
    return 0;
}

PyDoc_STRVAR(rank_filter_doc,
"rank_filter(kind, image, footprint, out, mask=None, shift_x=0, shift_y=0, p=0.5, bins=0)\n"
"--\n"
"\n"
"Runs the rank kernel `kind` over `image` and writes `out`; returns `out`.\n"
"\n"
"image      2-D uint8 or uint16, rows contiguous.\n"
"footprint  2-D bool, uint8 or int8 of 0s and 1s, rows contiguous: the window,\n"
"           centred on cell (rows // 2 + shift_y, cols // 2 + shift_x).\n"
"out        (rows, cols, depth) uint8, uint16, float32 or float64, last axis\n"
"           contiguous, not sharing memory with image or mask.\n"
"mask       None, or bool/uint8 of the image's shape, C-contiguous: cells\n"
"           where it is 0 are left out of every window.\n"
"p          the rank of kind 'percentile', in [0, 1].\n"
"bins       histogram size, 0 for the image type's full range (256 or\n"
"           65536); every image value must be below it.\n"
"\n"
"Window cells outside the image are not counted. Kinds:\n"
"  median      the lower median (for an even count, the smaller middle value)\n"
"  percentile  the value of 0-based rank floor(p * (count - 1))\n"
"  minimum, maximum, mean, population (the count)\n"
"  clip        the centre value clamped to [minimum, maximum] of its window\n"
"  histogram   the counts of bins 0 .. depth - 2, then the count\n"
"Scalar kinds write out[..., 0] only. An empty window gives 0. Integer\n"
"outputs are rounded to nearest and saturated.");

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
