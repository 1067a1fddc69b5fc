// The working arrays of one _core call, made with NumPy while the
// interpreter lock is held: the four edge maps of the footprint, the
// histogram and the eight offset arrays, each held through a view.
#pragma once

#include "frame/array_view.h"
#include "frame/traceback.h"

namespace brennik {

enum Edge { kEast, kWest, kNorth, kSouth, kEdgeCount };

// One list of window offsets: the cells entering or leaving on one edge.
struct OffsetList {
    const Py_ssize_t* dr;
    const Py_ssize_t* dc;
    Py_ssize_t count;
    Py_ssize_t* byte_offsets;  // dr * row stride + dc * item size, for cells inside the image
    Py_ssize_t min_dr, max_dr, min_dc, max_dc;  // bounds of the entries' offsets, 0 when empty
    bool direct;  // byte_offsets hold every entry
    // The entries lie in one column of consecutive rows, so entry i sits
    // byte_offsets[0] + i * row_stride from the centre (direct lists only).
    bool column;
    Py_ssize_t row_stride;
};

class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() { release(); }

    // Builds the arrays and checks their extents; on failure, with the error
    // pending, returns where the failing statement stands.
    qv::FailedAt build(const qv::ArrayView& neighbourhood, Py_ssize_t bin_count) noexcept;

    // Fills the four offset lists from the edge maps; needs no lock, makes
    // no interpreter call and allocates nothing.
    void fill_lists(Py_ssize_t centre_r, Py_ssize_t centre_c, Py_ssize_t row_stride,
                    Py_ssize_t item_size) noexcept;

    // Gives everything up, in the order the arrays were made.
    void release() noexcept;

    const qv::ArrayView& histogram() const noexcept { return histogram_.get(); }
    Py_ssize_t* counts() const noexcept {
        return reinterpret_cast<Py_ssize_t*>(histogram_.get().data);
    }
    const OffsetList& list(Edge edge) const noexcept { return lists_[edge]; }

private:
    qv::FailedAt build_map(int map, int stack_line, int map_line, bool nb_first, bool horizontal,
                           int comparison);
    qv::FailedAt build_intp(qv::ScopedView& target, PyObject* method, Py_ssize_t length,
                            int line);

    qv::Ref stacked_;
    qv::ScopedView maps_[kEdgeCount];  // by edge; made east, west, south, north
    qv::ScopedView histogram_;
    qv::ScopedView offsets_[2 * kEdgeCount];  // dr and dc of east, west, north, south
    Py_ssize_t* byte_offsets_ = nullptr;
    const qv::ArrayView* neighbourhood_ = nullptr;
    Py_ssize_t srows_ = 0, scols_ = 0;
    OffsetList lists_[kEdgeCount] = {};
};

}  // namespace brennik
