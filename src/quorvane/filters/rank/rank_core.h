// _core: moves a footprint-shaped window over a 2-D image in serpentine
// order, keeping the histogram of the values under it by adding and removing
// only the cells on the window's leading and trailing edges, and hands the
// histogram to the caller's kernel at every pixel.
#pragma once

#include "array_view.h"
#include "brennik_state.h"
#include "core_workspace.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace brennik {

using qv::ArrayView;

template <typename Out, typename In>
using RankKernel = void (*)(Out* out_px, Py_ssize_t out_depth, ArrayView histogram,
                            double population, In centre_value, Py_ssize_t bin_count,
                            Py_ssize_t middle_bin, double fparam0, double fparam1,
                            Py_ssize_t iparam0, Py_ssize_t iparam1);

// Source lines of the checks made before any working array exists.
constexpr int kLineCentreRowNegative = 72;
constexpr int kLineCentreColNegative = 73;
constexpr int kLineCentreRowBeyond = 74;
constexpr int kLineCentreColBeyond = 75;
constexpr int kLineEmptyImage = 77;
constexpr int kLineMask = 78;
constexpr int kLineOutput = 79;
constexpr int kLineBinCount = 80;

// The failure exit: the traceback entry, then everything made so far goes.
QV_COLD void core_failed(int line, Workspace* workspace) noexcept;

// The window-centre assertions, made while the interpreter runs without -O.
// Returns 0 or the line of the failing assertion.
int check_centre(Py_ssize_t centre_r, Py_ssize_t centre_c, Py_ssize_t srows,
                 Py_ssize_t scols) noexcept;

// The limits that a caller's mistake could turn into reads or writes outside
// the arrays. Returns 0 or the line of the failing check.
int check_shapes(const ArrayView& image, const ArrayView& mask, const ArrayView& output,
                 Py_ssize_t out_item_size) noexcept;
QV_COLD int value_too_large(unsigned value, Py_ssize_t r, Py_ssize_t c,
                            Py_ssize_t bin_count) noexcept;
bool footprint_is_empty(const ArrayView& neighbourhood) noexcept;

template <typename In>
inline In load(const char* at) noexcept {
    In value;
    std::memcpy(&value, at, sizeof value);  // rows need not be aligned
    return value;
}

// Every value that can enter the histogram must have a bin. Scanned only
// when bin_count leaves part of the type's range without one.
template <typename In>
int check_values(const ArrayView& image, const ArrayView& neighbourhood,
                 const unsigned char* mask, Py_ssize_t bin_count) noexcept {
    constexpr Py_ssize_t kFullRange = Py_ssize_t{std::numeric_limits<In>::max()} + 1;
    if (bin_count < 0 || bin_count >= kFullRange || footprint_is_empty(neighbourhood)) return 0;
    const Py_ssize_t rows = image.extents[0], cols = image.extents[1];
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const char* row = image.data + r * image.strides[0];
        const unsigned char* mask_row = mask ? mask + r * cols : nullptr;
        for (Py_ssize_t c = 0; c < cols; ++c) {
            if (mask_row && !mask_row[c]) continue;
            const In value = load<In>(row + c * Py_ssize_t{sizeof(In)});
            if (value >= bin_count) return value_too_large(value, r, c, bin_count);
        }
    }
    return 0;
}

// The window's histogram and population, and the moves that update them.
template <typename In>
class Window {
public:
    Window(const ArrayView& image, const unsigned char* mask, Py_ssize_t* counts) noexcept
        : image_(image.data),
          row_stride_(image.strides[0]),
          rows_(image.extents[0]),
          cols_(image.extents[1]),
          mask_(mask),
          counts_(counts) {}

    bool is_in_mask(Py_ssize_t r, Py_ssize_t c) const noexcept {
        if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return false;
        return !mask_ || mask_[r * cols_ + c] != 0;
    }

    In value(Py_ssize_t r, Py_ssize_t c) const noexcept {
        return load<In>(image_ + r * row_stride_ + c * Py_ssize_t{sizeof(In)});
    }

    void fill(const ArrayView& neighbourhood, Py_ssize_t centre_r, Py_ssize_t centre_c) noexcept {
        population_ = 0.0;
        for (Py_ssize_t r = 0; r < neighbourhood.extents[0]; ++r) {
            const char* row = neighbourhood.data + r * neighbourhood.strides[0];
            for (Py_ssize_t c = 0; c < neighbourhood.extents[1]; ++c) {
                const Py_ssize_t dr = r - centre_r, dc = c - centre_c;
                if (row[c] && is_in_mask(dr, dc)) {
                    ++counts_[value(dr, dc)];
                    population_ += 1.0;
                }
            }
        }
    }

    // Adds (kStep 1) or removes (kStep -1) the list's cells around (r, c).
    template <int kStep>
    void apply(const OffsetList& list, Py_ssize_t r, Py_ssize_t c) noexcept {
        if (!mask_ && list.direct && r + list.min_dr >= 0 && r + list.max_dr < rows_ &&
            c + list.min_dc >= 0 && c + list.max_dc < cols_) {
            // Every cell lies inside the image: no test per cell.
            const char* centre = image_ + r * row_stride_ + c * Py_ssize_t{sizeof(In)};
            const Py_ssize_t* offsets = list.byte_offsets;
            for (Py_ssize_t i = 0; i < list.count; ++i) counts_[load<In>(centre + offsets[i])] += kStep;
            population_ += static_cast<double>(kStep * list.count);
            return;
        }
        for (Py_ssize_t i = 0; i < list.count; ++i) {
            const Py_ssize_t y = r + list.dr[i], x = c + list.dc[i];
            if (is_in_mask(y, x)) {
                counts_[value(y, x)] += kStep;
                population_ += kStep;
            }
        }
    }

    double population() const noexcept { return population_; }

private:
    const char* image_;
    Py_ssize_t row_stride_, rows_, cols_;
    const unsigned char* mask_;
    Py_ssize_t* counts_;
    double population_ = 0.0;
};

// The lock-free phase: allocates nothing and calls nothing of the
// interpreter.
template <typename Out, typename In>
void sweep(RankKernel<Out, In> kernel, const ArrayView& image, const ArrayView& neighbourhood,
           const unsigned char* mask, const ArrayView& output, Py_ssize_t centre_r,
           Py_ssize_t centre_c, double fparam0, double fparam1, Py_ssize_t iparam0,
           Py_ssize_t iparam1, Py_ssize_t bin_count, Workspace& workspace) noexcept {
    if (bin_count > 0)
        std::memset(workspace.counts(), 0, static_cast<std::size_t>(bin_count) * sizeof(Py_ssize_t));
    workspace.fill_lists(centre_r, centre_c, image.strides[0], sizeof(In));

    Window<In> window(image, mask, workspace.counts());
    window.fill(neighbourhood, centre_r, centre_c);
    const Py_ssize_t middle_bin = bin_count / 2;
    const ArrayView histogram = workspace.histogram();
    const Py_ssize_t out_depth = output.extents[2];
    auto serve = [&](Py_ssize_t r, Py_ssize_t c) {
        Out* out_px = reinterpret_cast<Out*>(output.data + r * output.strides[0] +
                                             c * output.strides[1]);
        kernel(out_px, out_depth, histogram, window.population(), window.value(r, c), bin_count,
               middle_bin, fparam0, fparam1, iparam0, iparam1);
    };
    const OffsetList& east = workspace.list(kEast);
    const OffsetList& west = workspace.list(kWest);
    const OffsetList& north = workspace.list(kNorth);
    const OffsetList& south = workspace.list(kSouth);
    const Py_ssize_t rows = image.extents[0], cols = image.extents[1];

    serve(0, 0);
    Py_ssize_t r = 0, c = 0;
    for (;;) {
        for (c = 1; c < cols; ++c) {  // eastward on even rows
            window.template apply<1>(east, r, c);
            window.template apply<-1>(west, r, c - 1);
            serve(r, c);
        }
        c = cols - 1;
        if (++r >= rows) break;
        window.template apply<1>(south, r, c);
        window.template apply<-1>(north, r - 1, c);
        serve(r, c);
        for (c = cols - 2; c >= 0; --c) {  // westward on odd rows
            window.template apply<1>(west, r, c);
            window.template apply<-1>(east, r, c + 1);
            serve(r, c);
        }
        c = 0;
        if (++r >= rows) break;
        window.template apply<1>(south, r, c);
        window.template apply<-1>(north, r - 1, c);
        serve(r, c);
    }
}

template <typename Out, typename In>
void core(RankKernel<Out, In> kernel, ArrayView image, ArrayView neighbourhood, ArrayView mask,
          ArrayView output, signed char col_shift, signed char row_shift, double fparam0,
          double fparam1, Py_ssize_t iparam0, Py_ssize_t iparam1, Py_ssize_t bin_count) noexcept {
    const Py_ssize_t srows = neighbourhood.extents[0], scols = neighbourhood.extents[1];
    const Py_ssize_t centre_r = srows / 2 + row_shift;
    const Py_ssize_t centre_c = scols / 2 + col_shift;
    if (int line = check_centre(centre_r, centre_c, srows, scols)) return core_failed(line, nullptr);
    if (int line = check_shapes(image, mask, output, sizeof(Out)))
        return core_failed(line, nullptr);
    const unsigned char* mask_bytes =
        mask.owner == Py_None ? nullptr : reinterpret_cast<const unsigned char*>(mask.data);
    if (int line = check_values<In>(image, neighbourhood, mask_bytes, bin_count))
        return core_failed(line, nullptr);

    Workspace workspace;
    if (int line = workspace.build(neighbourhood, bin_count)) return core_failed(line, &workspace);
    Py_BEGIN_ALLOW_THREADS
    sweep<Out, In>(kernel, image, neighbourhood, mask_bytes, output, centre_r, centre_c, fparam0,
                   fparam1, iparam0, iparam1, bin_count, workspace);
    Py_END_ALLOW_THREADS
    workspace.release();
}

}  // namespace brennik
