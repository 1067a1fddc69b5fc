// _core: moves a footprint-shaped window over a 2-D image in serpentine
// order, keeping the histogram of the values under it by adding and removing
// only the cells on the window's leading and trailing edges, and hands the
// histogram to the caller's kernel at every pixel.
#pragma once

#include "brennik_state.h"
#include "core_workspace.h"
#include "window_reach.h"

#include "frame/array_view.h"
#include "frame/lock_release.h"
#include "frame/unaligned_load.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace brennik {

using qv::ArrayView;
using qv::load;

template <typename Out, typename In>
using RankKernel = void (*)(Out* out_px, Py_ssize_t out_depth, ArrayView histogram,
                            double population, In centre_value, Py_ssize_t bin_count,
                            Py_ssize_t middle_bin, double fparam0, double fparam1,
                            Py_ssize_t iparam0, Py_ssize_t iparam1);

// Source lines of the checks made before any working array exists. They are
// the lines _core's traceback entries name: a contract published to callers,
// who match them, not places in any file of this source.
constexpr int kLineCentreRowNegative = 72;
constexpr int kLineCentreColNegative = 73;
constexpr int kLineCentreRowBeyond = 74;
constexpr int kLineCentreColBeyond = 75;
constexpr int kLineNeighbourhood = 76;
constexpr int kLineImage = 77;
constexpr int kLineMask = 78;
constexpr int kLineOutput = 79;
constexpr int kLineBinCount = 80;

// The failure exit: the traceback entry, then everything made so far goes.
QV_COLD void core_failed(qv::FailedAt failure, Workspace* workspace) noexcept;

// The window-centre assertions, made while the interpreter runs without -O.
// On failure, with AssertionError pending, returns where the assertion stands.
qv::FailedAt check_centre(Py_ssize_t centre_r, Py_ssize_t centre_c, Py_ssize_t srows,
                          Py_ssize_t scols) noexcept;

// The limits that a caller's mistake could turn into reads or writes outside
// the arrays. On failure, with ValueError pending, returns where the check
// stands.
qv::FailedAt check_shapes(const ArrayView& neighbourhood, const ArrayView& image,
                          Py_ssize_t in_item_size, const ArrayView& mask, const ArrayView& output,
                          Py_ssize_t out_item_size) noexcept;
QV_COLD qv::FailedAt value_too_large(unsigned value, Py_ssize_t r, Py_ssize_t c,
                                     Py_ssize_t bin_count) noexcept;

// A value just loaded from the image, widened into a copy that the compiler
// cannot trace back to the load, so that no later use of it can become a
// second load of the cell: another thread may write the image meanwhile, and
// a second load could see another value than the one tested. Widened first,
// the copy costs no instruction: the load extends the value anyway.
template <typename In>
[[gnu::always_inline]] inline Py_ssize_t pinned(In value) noexcept {
    Py_ssize_t wide = value;
    asm("" : "+r"(wide));
    return wide;
}

// bin_count at or above this gives every value of In a bin of its own.
template <typename In>
constexpr Py_ssize_t kFullRange = Py_ssize_t{std::numeric_limits<In>::max()} + 1;

// A pixel that some window counts although its value has no bin.
struct Unbinned {
    bool found;
    unsigned value;
    Py_ssize_t r, c;
};

// The first such pixel in row-major order. Rows that no window reaches are
// passed over whole; in the others only a value too large costs a look at
// the footprint. Touches no Python object.
template <typename In>
Unbinned find_unbinned(const ArrayView& image, const WindowReach& reach,
                       const unsigned char* mask, Py_ssize_t bin_count) noexcept {
    const WindowReach::Span rows = reach.reached_rows(), cols = reach.reached_cols();
    for (Py_ssize_t r = rows.first; r <= rows.last; ++r) {
        const WindowReach::Span cells = reach.row_cells(r);
        if (!reach.holds_cell(cells, reach.all_cols())) continue;
        const char* row = image.data + r * image.strides[0];
        const unsigned char* mask_row = mask ? mask + r * image.extents[1] : nullptr;
        for (Py_ssize_t c = cols.first; c <= cols.last; ++c) {
            if (mask_row && !mask_row[c]) continue;
            const Py_ssize_t value = pinned(load<In>(row + c * Py_ssize_t{sizeof(In)}));
            if (value >= bin_count && reach.holds_cell(cells, reach.col_cells(c)))
                return {true, static_cast<unsigned>(value), r, c};
        }
    }
    return {};
}

// Images of at least this many pixels are scanned with the interpreter lock
// released; for smaller ones handing the lock over costs more than the scan.
constexpr Py_ssize_t kScanWithoutLockPixels = Py_ssize_t{1} << 14;

// Every value that a window counts must have a bin. Scanned only when
// bin_count leaves part of the type's range without one.
template <typename In>
qv::FailedAt check_values(const ArrayView& image, const ArrayView& neighbourhood,
                          Py_ssize_t centre_r, Py_ssize_t centre_c, const unsigned char* mask,
                          Py_ssize_t bin_count) noexcept {
    if (bin_count < 0 || bin_count >= kFullRange<In>) return {};
    const Py_ssize_t rows = image.extents[0], cols = image.extents[1];
    WindowReach reach;  // freed on return, with the lock held again
    if (reach.build(neighbourhood, centre_r, centre_c, rows, cols) < 0)
        return qv::failed_at(kLineBinCount);
    const auto scan = [&] { return find_unbinned<In>(image, reach, mask, bin_count); };
    const bool large = rows >= kScanWithoutLockPixels / cols;
    const Unbinned unbinned = large ? qv::without_lock(scan) : scan();
    if (unbinned.found) return value_too_large(unbinned.value, unbinned.r, unbinned.c, bin_count);
    return {};
}

// How an image value finds its bin, chosen once per call from bin_count.
// The value check has passed, but the image and the mask may change while
// the sweep runs (an output sharing their memory, another thread), so below
// the full range no value read during the sweep may index past the last bin.
enum class Bins {
    kFullRange,  // every value of the type has its bin: the value is the index
    kClamped,    // values at or above bin_count count in the last bin
    kNone,       // bin_count 0: nothing is counted
};

// The window's histogram and population, and the moves that update them.
// Every cell added or removed moves one count, always inside the histogram,
// and the population with it: the population is always the sum of the counts.
template <typename In, Bins kBins>
class Window {
public:
    Window(const ArrayView& image, const unsigned char* mask, Py_ssize_t* counts,
           Py_ssize_t bin_count) noexcept
        : image_(image.data),
          row_stride_(image.strides[0]),
          rows_(image.extents[0]),
          cols_(image.extents[1]),
          mask_(mask),
          counts_(counts),
          last_bin_(bin_count - 1) {}

    bool is_in_mask(Py_ssize_t r, Py_ssize_t c) const noexcept {
        if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return false;
        return !mask_ || mask_[r * cols_ + c] != 0;
    }

    const char* at(Py_ssize_t r, Py_ssize_t c) const noexcept {
        return image_ + r * row_stride_ + c * Py_ssize_t{sizeof(In)};
    }

    In value(Py_ssize_t r, Py_ssize_t c) const noexcept { return load<In>(at(r, c)); }

    // Adds kStep to the count of the value's bin. Clamped, a value without a
    // bin counts in the last one: a compare and a branch that a lawful call
    // never takes, which the processor fuses into one step and predicts,
    // where a conditional move would cost two steps on every cell. The test
    // and the index must see one load of the cell: both take its pinned copy.
    template <int kStep>
    static void count(Py_ssize_t* counts, In value, Py_ssize_t last_bin) noexcept {
        if constexpr (kBins == Bins::kClamped) {
            const Py_ssize_t bin = pinned(value);
            if (bin > last_bin) [[unlikely]] {
                counts[last_bin] += kStep;
                return;
            }
            counts[bin] += kStep;
        } else {
            counts[value] += kStep;
        }
    }

    void fill(const ArrayView& neighbourhood, Py_ssize_t centre_r, Py_ssize_t centre_c) noexcept {
        population_ = 0.0;
        if constexpr (kBins == Bins::kNone) return;
        for (Py_ssize_t r = 0; r < neighbourhood.extents[0]; ++r) {
            const char* row = neighbourhood.data + r * neighbourhood.strides[0];
            for (Py_ssize_t c = 0; c < neighbourhood.extents[1]; ++c) {
                const Py_ssize_t dr = r - centre_r, dc = c - centre_c;
                if (row[c] && is_in_mask(dr, dc)) {
                    count<1>(counts_, value(dr, dc), last_bin_);
                    population_ += 1.0;
                }
            }
        }
    }

    // Whether every cell of the list around row r lies inside the image's
    // rows and can be counted without a test (no mask, offsets known).
    bool rows_inside(const OffsetList& list, Py_ssize_t r) const noexcept {
        return !mask_ && list.direct && r + list.min_dr >= 0 && r + list.max_dr < rows_;
    }

    // Narrows [lo, hi] to the columns c for which every cell of the list
    // around column c + shift lies inside the image's columns.
    void narrow_columns(const OffsetList& list, Py_ssize_t shift, Py_ssize_t& lo,
                        Py_ssize_t& hi) const noexcept {
        lo = std::max(lo, -shift - list.min_dc);
        hi = std::min(hi, cols_ - 1 - shift - list.max_dc);
    }

    // Adds (kStep 1) or removes (kStep -1) the list's cells around (r, c),
    // testing each cell.
    template <int kStep>
    void apply(const OffsetList& list, Py_ssize_t r, Py_ssize_t c) noexcept {
        if constexpr (kBins == Bins::kNone) return;
        if (rows_inside(list, r) && c + list.min_dc >= 0 && c + list.max_dc < cols_) {
            count_inside<kStep>(list, at(r, c));
            population_ += static_cast<double>(kStep * list.count);
            return;
        }
        for (Py_ssize_t i = 0; i < list.count; ++i) {
            const Py_ssize_t y = r + list.dr[i], x = c + list.dc[i];
            if (is_in_mask(y, x)) {
                count<kStep>(counts_, value(y, x), last_bin_);
                population_ += kStep;
            }
        }
    }

    // The counts alone for a list whose cells all lie inside the image and
    // are all counted, `centre` pointing at the pixel the list is placed
    // around; the caller moves the population. The loop bound, the pointers
    // and the last bin live in locals: a count store could otherwise alias
    // them and force a reload per cell.
    template <int kStep>
    void count_inside(const OffsetList& list, const char* centre) noexcept {
        if constexpr (kBins == Bins::kNone) return;
        Py_ssize_t* const counts = counts_;
        const Py_ssize_t* const offsets = list.byte_offsets;
        const Py_ssize_t n = list.count;
        const Py_ssize_t last_bin = last_bin_;
        if (list.column) {
            // The cells follow from the first one without a load per cell.
            const char* const top = centre + offsets[0];
            const Py_ssize_t step = list.row_stride;
            for (Py_ssize_t i = 0; i < n; ++i)
                count<kStep>(counts, load<In>(top + i * step), last_bin);
        } else {
            for (Py_ssize_t i = 0; i < n; ++i)
                count<kStep>(counts, load<In>(centre + offsets[i]), last_bin);
        }
    }

    // Moves the population by a whole number of cells. One addition per move
    // rather than one per list keeps the chain of additions from pixel to
    // pixel short; the sums are exact (whole numbers far below 2^53), so the
    // kernel sees the same value either way.
    void move_population(double cells) noexcept {
        if constexpr (kBins != Bins::kNone) population_ += cells;
    }

    double population() const noexcept { return population_; }

private:
    const char* image_;
    Py_ssize_t row_stride_, rows_, cols_;
    const unsigned char* mask_;
    Py_ssize_t* counts_;
    const Py_ssize_t last_bin_;
    double population_ = 0.0;
};

// One call's sweep: the moves and the kernel calls, in serpentine order.
template <typename Out, typename In, Bins kBins>
class Sweep {
public:
    Sweep(RankKernel<Out, In> kernel, const ArrayView& image, const unsigned char* mask,
          const ArrayView& output, double fparam0, double fparam1, Py_ssize_t iparam0,
          Py_ssize_t iparam1, Py_ssize_t bin_count, Workspace& workspace) noexcept
        : kernel_(kernel),
          window_(image, mask, workspace.counts(), bin_count),
          histogram_(workspace.histogram()),
          out_(output.data),
          out_row_stride_(output.strides[0]),
          out_col_stride_(output.strides[1]),
          out_depth_(output.extents[2]),
          rows_(image.extents[0]),
          cols_(image.extents[1]),
          fparam0_(fparam0),
          fparam1_(fparam1),
          iparam0_(iparam0),
          iparam1_(iparam1),
          bin_count_(bin_count),
          east_(workspace.list(kEast)),
          west_(workspace.list(kWest)),
          north_(workspace.list(kNorth)),
          south_(workspace.list(kSouth)) {}

    void run(const ArrayView& neighbourhood, Py_ssize_t centre_r, Py_ssize_t centre_c) noexcept {
        window_.fill(neighbourhood, centre_r, centre_c);
        middle_bin_ = bin_count_ / 2;
        serve(0, 0);
        for (Py_ssize_t r = 0;;) {
            row_pass<1>(r);  // eastward on even rows, ending at cols - 1
            if (++r >= rows_) break;
            move_south(r, cols_ - 1);
            row_pass<-1>(r);  // westward on odd rows, ending at 0
            if (++r >= rows_) break;
            move_south(r, 0);
        }
    }

private:
    void serve(Py_ssize_t r, Py_ssize_t c) noexcept {
        Out* out_px =
            reinterpret_cast<Out*>(out_ + r * out_row_stride_ + c * out_col_stride_);
        kernel_(out_px, out_depth_, histogram_, window_.population(), window_.value(r, c),
                bin_count_, middle_bin_, fparam0_, fparam1_, iparam0_, iparam1_);
    }

    void move_south(Py_ssize_t r, Py_ssize_t c) noexcept {
        window_.template apply<1>(south_, r, c);
        window_.template apply<-1>(north_, r - 1, c);
        serve(r, c);
    }

    // The moves of one row, each followed by its kernel call: east (kDir 1)
    // from column 1 to cols - 1, or west (kDir -1) from cols - 2 to 0. The
    // columns where both edges lie wholly inside the image run through a
    // loop without a test per cell; the borders test every cell.
    template <int kDir>
    void row_pass(Py_ssize_t r) noexcept {
        const OffsetList& add = kDir > 0 ? east_ : west_;
        const OffsetList& remove = kDir > 0 ? west_ : east_;
        const Py_ssize_t first = kDir > 0 ? 1 : cols_ - 2;
        const Py_ssize_t end = kDir > 0 ? cols_ : -1;  // one past the last, in the pass's direction
        if (first == end) return;  // a single column
        Py_ssize_t lo = 0, hi = -1;  // the columns without tests, empty unless found below
        if (window_.rows_inside(add, r) && window_.rows_inside(remove, r)) {
            lo = std::min(first, end - kDir);  // the pass's columns, in increasing order
            hi = std::max(first, end - kDir);
            window_.narrow_columns(add, 0, lo, hi);
            window_.narrow_columns(remove, -kDir, lo, hi);
        }
        if (lo > hi) return checked_moves<kDir>(r, first, end);
        // Before, inside and after the untested columns, in the pass's order.
        const Py_ssize_t inner_first = kDir > 0 ? lo : hi;
        const Py_ssize_t inner_end = kDir > 0 ? hi + 1 : lo - 1;
        checked_moves<kDir>(r, first, inner_first);
        inside_moves<kDir>(r, inner_first, inner_end, add, remove);
        checked_moves<kDir>(r, inner_end, end);
    }

    template <int kDir>
    void checked_moves(Py_ssize_t r, Py_ssize_t first, Py_ssize_t end) noexcept {
        const OffsetList& add = kDir > 0 ? east_ : west_;
        const OffsetList& remove = kDir > 0 ? west_ : east_;
        for (Py_ssize_t c = first; c != end; c += kDir) {
            window_.template apply<1>(add, r, c);
            window_.template apply<-1>(remove, r, c - kDir);
            serve(r, c);
        }
    }

    template <int kDir>
    void inside_moves(Py_ssize_t r, Py_ssize_t first, Py_ssize_t end, const OffsetList& add,
                      const OffsetList& remove) noexcept {
        const double cells = static_cast<double>(add.count - remove.count);
        for (Py_ssize_t c = first; c != end; c += kDir) {
            window_.template count_inside<1>(add, window_.at(r, c));
            window_.template count_inside<-1>(remove, window_.at(r, c - kDir));
            window_.move_population(cells);
            serve(r, c);
        }
    }

    RankKernel<Out, In> kernel_;
    Window<In, kBins> window_;
    const ArrayView histogram_;
    char* const out_;
    const Py_ssize_t out_row_stride_, out_col_stride_, out_depth_;
    const Py_ssize_t rows_, cols_;
    const double fparam0_, fparam1_;
    const Py_ssize_t iparam0_, iparam1_, bin_count_;
    Py_ssize_t middle_bin_ = 0;
    const OffsetList &east_, &west_, &north_, &south_;
};

// The lock-free phase: allocates nothing and calls nothing of the
// interpreter.
template <typename Out, typename In, Bins kBins>
void sweep(RankKernel<Out, In> kernel, const ArrayView& image, const ArrayView& neighbourhood,
           const unsigned char* mask, const ArrayView& output, Py_ssize_t centre_r,
           Py_ssize_t centre_c, double fparam0, double fparam1, Py_ssize_t iparam0,
           Py_ssize_t iparam1, Py_ssize_t bin_count, Workspace& workspace) noexcept {
    if (bin_count > 0)
        std::memset(workspace.counts(), 0, static_cast<std::size_t>(bin_count) * sizeof(Py_ssize_t));
    workspace.fill_lists(centre_r, centre_c, image.strides[0], sizeof(In));
    Sweep<Out, In, kBins>(kernel, image, mask, output, fparam0, fparam1, iparam0, iparam1,
                          bin_count, workspace)
        .run(neighbourhood, centre_r, centre_c);
}

// One of the sweeps, chosen once per call by bin_count.
template <typename Out, typename In>
using SweepFunction = void (*)(RankKernel<Out, In>, const ArrayView&, const ArrayView&,
                               const unsigned char*, const ArrayView&, Py_ssize_t, Py_ssize_t,
                               double, double, Py_ssize_t, Py_ssize_t, Py_ssize_t,
                               Workspace&) noexcept;

// The sweep for a bin_count below the full range, which is never negative
// once the histogram exists. Compiled in a unit of its own
// (sweep_below_full_range.cpp), so that these sweeps do not take the
// compiler's inlining budget from the full-range ones, nor they from these.
template <typename Out, typename In>
SweepFunction<Out, In> sweep_below_full_range(Py_ssize_t bin_count) noexcept;

template <typename Out, typename In>
void core(RankKernel<Out, In> kernel, ArrayView image, ArrayView neighbourhood, ArrayView mask,
          ArrayView output, signed char col_shift, signed char row_shift, double fparam0,
          double fparam1, Py_ssize_t iparam0, Py_ssize_t iparam1, Py_ssize_t bin_count) noexcept {
    const Py_ssize_t srows = neighbourhood.extents[0], scols = neighbourhood.extents[1];
    const Py_ssize_t centre_r = srows / 2 + row_shift;
    const Py_ssize_t centre_c = scols / 2 + col_shift;
    if (qv::FailedAt failure = check_centre(centre_r, centre_c, srows, scols))
        return core_failed(failure, nullptr);
    if (qv::FailedAt failure =
            check_shapes(neighbourhood, image, sizeof(In), mask, output, sizeof(Out)))
        return core_failed(failure, nullptr);
    const unsigned char* mask_bytes =
        mask.owner == Py_None ? nullptr : reinterpret_cast<const unsigned char*>(mask.data);
    if (qv::FailedAt failure =
            check_values<In>(image, neighbourhood, centre_r, centre_c, mask_bytes, bin_count))
        return core_failed(failure, nullptr);

    Workspace workspace;
    if (qv::FailedAt failure = workspace.build(neighbourhood, bin_count))
        return core_failed(failure, &workspace);
    const SweepFunction<Out, In> run = bin_count >= kFullRange<In>
                                           ? &sweep<Out, In, Bins::kFullRange>
                                           : sweep_below_full_range<Out, In>(bin_count);
    qv::without_lock([&] {
        run(kernel, image, neighbourhood, mask_bytes, output, centre_r, centre_c, fparam0,
            fparam1, iparam0, iparam1, bin_count, workspace);
    });
    workspace.release();
}

}  // namespace brennik
