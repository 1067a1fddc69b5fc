// Which pixels of the image some window counts, the mask aside: what the
// value check asks of every pixel whose value has no bin.
#pragma once

#include "frame/array_view.h"

namespace brennik {

// a + b, or the bound of Py_ssize_t that it passes. The sums below add
// extents and offsets of any size (a footprint, or an image with rows at
// stride 0, may be vast, and a centre may lie outside its footprint), and
// their results are clipped to extents anyway.
inline Py_ssize_t add_saturated(Py_ssize_t a, Py_ssize_t b) noexcept {
    Py_ssize_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return a < 0 ? PY_SSIZE_T_MIN : PY_SSIZE_T_MAX;
}

// Pixel (y, x) is counted through footprint cell (i, j) when that cell puts
// the window centre, (y - i + centre_r, x - j + centre_c), inside the image,
// that is for i in [y + centre_r - rows + 1, y + centre_r] and j in
// [x + centre_c - cols + 1, x + centre_c]. So some window counts the pixel
// when that rectangle of the footprint holds a nonzero cell, which a table of
// the running counts of nonzero cells (a summed-area table) answers in four
// reads, whatever the footprint's size or gaps. No window reaches as far as
// the image's extents from its centre, so the table covers only the
// footprint cells nearer the centre than that: never more than twice the
// image's extents in either direction, however large the footprint.
class WindowReach {
public:
    // Indices [first, last] along one axis, of the table or of the image;
    // empty when first > last.
    struct Span {
        Py_ssize_t first, last;
    };

    WindowReach() = default;
    WindowReach(const WindowReach&) = delete;
    WindowReach& operator=(const WindowReach&) = delete;
    ~WindowReach() { PyMem_Free(counts_); }

    // Made with the interpreter lock held; returns 0, or -1 with MemoryError
    // pending. The centre may lie outside the footprint.
    int build(const qv::ArrayView& neighbourhood, Py_ssize_t centre_r, Py_ssize_t centre_c,
              Py_ssize_t rows, Py_ssize_t cols) noexcept;

    // The image rows and columns that hold every counted pixel: the box of
    // the nonzero cells' reach, empty when no window counts anything.
    Span reached_rows() const noexcept { return reached_rows_; }
    Span reached_cols() const noexcept { return reached_cols_; }

    // The footprint rows that can count pixels of image row y, and the
    // columns that can count pixels of image column x.
    Span row_cells(Py_ssize_t y) const noexcept { return rows_.cells(y); }
    Span col_cells(Py_ssize_t x) const noexcept { return cols_.cells(x); }
    // Every column of the table: those that can count some pixel of a row.
    Span all_cols() const noexcept { return {0, cols_.cells_count - 1}; }

    // Whether the footprint holds a nonzero cell in these rows and columns.
    bool holds_cell(Span rows, Span cols) const noexcept {
        if (rows.first > rows.last || cols.first > cols.last) return false;
        const Py_ssize_t top = rows.first, bottom = rows.last + 1;
        const Py_ssize_t left = cols.first, right = cols.last + 1;
        return at(bottom, right) - at(top, right) != at(bottom, left) - at(top, left);
    }

private:
    // One axis: the image's extent, and the run of footprint cells the table
    // covers, placed by the centre's index among them.
    struct Axis {
        Py_ssize_t image_extent;
        Py_ssize_t first_cell;   // footprint index of table index 0
        Py_ssize_t cells_count;  // 0 when no cell can count any pixel
        Py_ssize_t centre;       // the centre's table index, perhaps outside the table

        void cover(Py_ssize_t footprint_extent, Py_ssize_t footprint_centre,
                   Py_ssize_t extent) noexcept;

        // The table indices whose cells put the centre inside the image for
        // this pixel (0 <= pixel < image_extent).
        Span cells(Py_ssize_t pixel) const noexcept {
            const Py_ssize_t first = add_saturated(pixel - (image_extent - 1), centre);
            const Py_ssize_t last = add_saturated(pixel, centre);
            return {first < 0 ? 0 : first, last < cells_count - 1 ? last : cells_count - 1};
        }

        // The pixels that the cells of table indices `cells` can count.
        Span pixels(Span cells) const noexcept;
    };

    // The nonzero cells among table rows below a and columns below b.
    Py_ssize_t at(Py_ssize_t a, Py_ssize_t b) const noexcept { return counts_[a * width_ + b]; }

    int allocate() noexcept;
    void count(const qv::ArrayView& neighbourhood) noexcept;
    void find_reached() noexcept;

    Axis rows_{}, cols_{};
    Span reached_rows_{0, -1}, reached_cols_{0, -1};
    Py_ssize_t width_ = 0;  // table columns: one more than cols_.cells_count
    Py_ssize_t* counts_ = nullptr;  // row-major, read through at()
};

}  // namespace brennik
