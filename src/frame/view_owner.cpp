// The view-owner type `memoryview` and its subtype `_memoryviewslice`, one
// pair per module, named after it.
#include "frame/array_view.h"
#include "frame/lasting.h"
#include "frame/layout_enum.h"

#include <new>

namespace qv {
namespace {

// Zero apart from the header; ready_view_types fills the slots on its first call and leaves a
// readied type alone.
PyTypeObject g_owner_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject g_slice_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

ViewOwner* as_owner(PyObject* self) { return reinterpret_cast<ViewOwner*>(self); }
ViewSlice* as_slice(PyObject* self) { return reinterpret_cast<ViewSlice*>(self); }

PyObject* allocate(PyTypeObject* type) {
    PyObject* self = PyType_GenericAlloc(type, 0);
    // The counter is constructed in place because the generic allocator only zeroes memory. Both
    // types allocate through here.
    if (self) new (&as_owner(self)->acquisitions) std::atomic<Py_ssize_t>(0);
    return self;
}

PyObject* owner_alloc(PyTypeObject* type, Py_ssize_t) { return allocate(type); }

// Serves both types, since slice_dealloc ends here. A buffer never acquired has a null obj from
// the zeroed allocation and is skipped.
void owner_dealloc(PyObject* self) {
    ViewOwner* owner = as_owner(self);
    if (owner->weakrefs) PyObject_ClearWeakRefs(self);
    if (owner->buffer.obj) PyBuffer_Release(&owner->buffer);
    Py_CLEAR(owner->base);
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_base(PyObject* self, void*) {
    PyObject* base = as_owner(self)->base;
    return Py_NewRef(base ? base : Py_None);
}

// A slice reports its own ndim, which may differ from its buffer's.
PyObject* get_ndim(PyObject* self, void*) {
    const int ndim = PyObject_TypeCheck(self, &g_slice_type) ? as_slice(self)->ndim
                                                             : as_owner(self)->buffer.ndim;
    return PyLong_FromLong(ndim);
}

PyGetSetDef kOwnerGetSet[] = {
    {"base", get_base, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The owner of a slice's view, when it is one of ours.
ViewOwner* own_owner(const ViewSlice* slice) {
    PyObject* owner = slice->view.owner;
    // Null, None and foreign owners give null; those slices keep their owner through holder
    // instead.
    if (!owner || owner == Py_None || !is_view_owner(owner)) return nullptr;
    return as_owner(owner);
}

void slice_dealloc(PyObject* self) {
    ViewSlice* slice = as_slice(self);
    // Weak references die first, while the slice still holds what it refers to.
    if (slice->head.weakrefs) PyObject_ClearWeakRefs(self);
    // Slices of one owner share its counter, and the owner holds a single extra reference while
    // the count is above zero. With two slices, the first dealloc goes 2 to 1 and keeps it; the
    // second goes 1 to 0 and drops it.
    if (ViewOwner* owner = own_owner(slice)) {
        if (owner->acquisitions.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Py_DECREF(reinterpret_cast<PyObject*>(owner));
    }
    Py_CLEAR(slice->holder);
    owner_dealloc(self);
}

// The buffer from which the view was first acquired, or null when the
// view's owner exports none.
const Py_buffer* source_buffer(const ViewSlice* slice) {
    if (slice->has_source) return &slice->head.buffer;
    if (const ViewOwner* owner = own_owner(slice)) return &owner->buffer;
    return nullptr;
}

// Walks dimensions from last to first, requiring each stride to equal itemsize times the later
// extents. For itemsize 8 and extents {3,4}, dimension 1 needs stride 8 and dimension 0 needs 32.
// Extents of 0 or 1 skip the stride test, and any suboffset of 0 or more fails.
bool c_contiguous(const ViewSlice* slice, Py_ssize_t itemsize) {
    Py_ssize_t expected = itemsize;
    for (int i = slice->ndim - 1; i >= 0; --i) {
        if (slice->view.suboffsets[i] >= 0) return false;
        if (slice->view.extents[i] > 1 && slice->view.strides[i] != expected) return false;
        expected *= slice->view.extents[i];
    }
    return true;
}

QV_COLD int buffer_refused(const char* message) {
    PyErr_SetString(PyExc_BufferError, message);
    return -1;
}

int slice_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    ViewSlice* slice = as_slice(self);
    const Py_buffer* source = source_buffer(slice);
    // Without a source, or when bytes_only is set, elements are exported as single bytes of format
    // "B".
    const bool described = source && !slice->bytes_only;
    const Py_ssize_t itemsize = described ? source->itemsize : 1;
    const bool readonly = source ? source->readonly != 0 : true;
    if ((flags & PyBUF_WRITABLE) && readonly)
        return buffer_refused("the view's buffer is read-only");
    const bool contiguous = c_contiguous(slice, itemsize);
    const bool indirect = [&] {
        for (int i = 0; i < slice->ndim; ++i)
            if (slice->view.suboffsets[i] >= 0) return true;
        return false;
    }();
    // Suboffsets are exported only to a consumer whose flags carry every PyBUF_INDIRECT bit.
    if (indirect && (flags & PyBUF_INDIRECT) != PyBUF_INDIRECT)
        return buffer_refused("the view has indirect dimensions");
    // The contiguity flags include the PyBUF_STRIDES bits, so masking those out tests only the
    // contiguity bit itself.
    if ((flags & (PyBUF_C_CONTIGUOUS & ~PyBUF_STRIDES)) == (PyBUF_C_CONTIGUOUS & ~PyBUF_STRIDES) ||
        (flags & (PyBUF_ANY_CONTIGUOUS & ~PyBUF_STRIDES)) ==
            (PyBUF_ANY_CONTIGUOUS & ~PyBUF_STRIDES)) {
        if (!contiguous) return buffer_refused("the view is not C-contiguous");
    }
    if ((flags & (PyBUF_F_CONTIGUOUS & ~PyBUF_STRIDES)) == (PyBUF_F_CONTIGUOUS & ~PyBUF_STRIDES) &&
        slice->ndim > 1)
        return buffer_refused("the view is not Fortran-contiguous");
    // A consumer without strides assumes C layout, so a strided view is refused.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !contiguous)
        return buffer_refused("the view needs strides");

    // For extents {3,4} and itemsize 8, len is 96; as bytes it is 12.
    Py_ssize_t items = 1;
    for (int i = 0; i < slice->ndim; ++i) items *= slice->view.extents[i];
    out->buf = slice->view.data;
    // The new reference keeps the slice alive until PyBuffer_Release drops it. shape, strides and
    // suboffsets point into the slice's own view.
    out->obj = Py_NewRef(self);
    out->len = items * itemsize;
    out->itemsize = itemsize;
    out->readonly = readonly;
    out->ndim = slice->ndim;
    out->format = (flags & PyBUF_FORMAT)
                      ? (described && source->format ? source->format : const_cast<char*>("B"))
                      : nullptr;
    out->shape = (flags & PyBUF_ND) ? slice->view.extents : nullptr;
    out->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? slice->view.strides : nullptr;
    out->suboffsets = indirect ? slice->view.suboffsets : nullptr;
    out->internal = nullptr;
    return 0;
}

PyBufferProcs kSliceBuffer = {slice_getbuffer, nullptr};

}  // namespace

PyTypeObject* view_owner_type() noexcept { return &g_owner_type; }
PyTypeObject* view_slice_type() noexcept { return &g_slice_type; }

// Each type's slots are filled only before it is readied, so a later call with another module name
// keeps the first name.
int ready_view_types(const char* qualified_module_name) noexcept {
    if (ready_layout_type(qualified_module_name) < 0) return -1;

    PyTypeObject& owner = g_owner_type;
    if (!PyType_HasFeature(&owner, Py_TPFLAGS_READY)) {  // else an earlier import readied it
        if (!owner.tp_name &&
            !(owner.tp_name = lasting_text(qualified_module_name, ".memoryview")))
            return -1;
        owner.tp_basicsize = sizeof(ViewOwner);
        owner.tp_dealloc = owner_dealloc;
        owner.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        owner.tp_getset = kOwnerGetSet;
        owner.tp_weaklistoffset = offsetof(ViewOwner, weakrefs);
        owner.tp_alloc = owner_alloc;
        if (PyType_Ready(&owner) < 0) return -1;
    }

    PyTypeObject& slice = g_slice_type;
    if (PyType_HasFeature(&slice, Py_TPFLAGS_READY)) return 0;
    if (!slice.tp_name &&
        !(slice.tp_name = lasting_text(qualified_module_name, "._memoryviewslice")))
        return -1;
    slice.tp_basicsize = sizeof(ViewSlice);
    slice.tp_dealloc = slice_dealloc;
    slice.tp_flags = Py_TPFLAGS_DEFAULT;
    slice.tp_as_buffer = &kSliceBuffer;
    // The slice derives from the owner, which is why the owner is readied first.
    slice.tp_base = &owner;
    slice.tp_alloc = owner_alloc;
    return PyType_Ready(&slice);
}

PyObject* view_to_object(const ArrayView& view, int ndim) noexcept {
    // A view with no owner becomes None, not a slice.
    if (!view.owner || view.owner == Py_None) Py_RETURN_NONE;
    Ref self = Ref::steal(allocate(&g_slice_type));
    if (!self) return nullptr;
    ViewSlice* slice = as_slice(self.get());
    slice->view = view;
    slice->ndim = ndim;
    // The view's elements are bytes: a source of wider elements is exported
    // as bytes, or the consumer would read past the view.
    if (ViewOwner* owner = own_owner(slice)) {
        // One more acquisition of the caller's view, taken atomically since
        // other holders may release theirs on other threads.
        if (owner->acquisitions.fetch_add(1, std::memory_order_acq_rel) == 0)
            Py_INCREF(reinterpret_cast<PyObject*>(owner));
        slice->head.base = Py_XNewRef(owner->base);
        // For example, an owner buffer of itemsize 8 makes the slice export bytes.
        slice->bytes_only = owner->buffer.itemsize != 1;
        return self.release();
    }
    // A foreign owner is kept with an ordinary reference and never written;
    // its own buffer tells the format and whether the memory is read-only.
    slice->holder = Py_NewRef(view.owner);
    slice->head.base = Py_NewRef(view.owner);
    // A failed acquisition is cleared: the slice is still made, read-only and exported as bytes.
    if (PyObject_GetBuffer(view.owner, &slice->head.buffer, PyBUF_FULL_RO) == 0) {
        slice->has_source = true;
        slice->bytes_only = slice->head.buffer.itemsize != 1;
    } else {
        PyErr_Clear();
    }
    return self.release();
}

}  // namespace qv
