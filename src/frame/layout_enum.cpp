/*
 * Defines a small named descriptor type whose instances stand for memory layouts of views and show
 * their description as repr. The type is readied once per process. Each import makes two layout
 * objects and an unpickling helper, replacing those of an earlier import. __reduce__ names the
 * helper together with the type, a checksum and the (name,) state. The helper checks all three
 * before allocating an instance. Until a helper exists, pickling fails with TypeError.
 */
#include "frame/layout_enum.h"

#include "frame/lasting.h"

namespace qv {
namespace {

struct LayoutEnum {
    PyObject_HEAD
    PyObject* name;
};

// Identifies the state layout of a pickled descriptor (its one field).
constexpr int kStateChecksum = 0x6e61d3e1;

PyTypeObject g_enum_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyObject* g_unpickle = nullptr;  // the module's helper, for __reduce__
// Strong references. A later import's layouts replace and release the earlier ones.
PyObject* g_layouts[2] = {nullptr, nullptr};

LayoutEnum* as_enum(PyObject* self) { return reinterpret_cast<LayoutEnum*>(self); }

void enum_dealloc(PyObject* self) {
    // The object is untracked before its name is cleared, so the collector never visits a
    // half-released object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_enum(self)->name);
    Py_TYPE(self)->tp_free(self);
}

int enum_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_enum(self)->name);
    return 0;
}

int enum_clear(PyObject* self) {
    Py_CLEAR(as_enum(self)->name);
    return 0;
}

// The repr is the description itself, for example <strided and direct>. A null name shows as None.
PyObject* enum_repr(PyObject* self) {
    PyObject* name = as_enum(self)->name;
    return Py_NewRef(name ? name : Py_None);
}

// Gives (helper, (type, checksum, (name,))). Py_TYPE keeps a subclass instance's own type. A null
// name is pickled as None, which restores_descriptor later refuses.
PyObject* enum_reduce(PyObject* self, PyObject*) {
    if (!g_unpickle) {
        PyErr_SetString(PyExc_TypeError, "layout descriptors cannot be pickled yet");
        return nullptr;
    }
    PyObject* name = as_enum(self)->name;
    return Py_BuildValue("O(Oi(O))", g_unpickle, Py_TYPE(self), kStateChecksum,
                         name ? name : Py_None);
}

PyMethodDef kEnumMethods[] = {
    {"__reduce__", enum_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the exact number names the state layout, not every int that agrees
// with it in its low bits.
bool is_state_checksum(PyObject* checksum) {
    if (!PyLong_Check(checksum)) return false;
    int overflow;
    // An int beyond long long sets overflow without an error pending, and is refused.
    const long long value = PyLong_AsLongLongAndOverflow(checksum, &overflow);
    return !overflow && value == kStateChecksum;
}

QV_COLD PyObject* incompatible_checksum(PyObject* checksum) {
    // PickleError is fetched at each failure. If the import fails, its own error stands instead.
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return nullptr;
    PyErr_Format(error.get(), "Incompatible checksums (%R vs 0x%x = (name))", checksum,
                 kStateChecksum);
    return nullptr;
}

// The state restores a descriptor only as (name,) with a str name, which is
// what its repr shows.
bool restores_descriptor(PyObject* state) {
    return PyTuple_Check(state) && PyTuple_GET_SIZE(state) >= 1 &&
           PyUnicode_Check(PyTuple_GET_ITEM(state, 0));
}

// __pyx_unpickle_Enum(type, checksum, state): a new instance of `type`, a
// subtype of Enum, with the pickled state (name,) restored.
PyObject* unpickle_enum(PyObject*, PyObject* args) {
    PyObject *type, *checksum, *state;
    if (!PyArg_UnpackTuple(args, "__pyx_unpickle_Enum", 3, 3, &type, &checksum, &state))
        return nullptr;
    // The checksum is checked first, then the type, then the state. A wrong checksum is therefore
    // reported even when the other arguments are wrong too.
    if (!is_state_checksum(checksum)) return incompatible_checksum(checksum);
    if (!PyType_Check(type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), &g_enum_type)) {
        PyErr_Format(PyExc_TypeError, "__pyx_unpickle_Enum() needs a subtype of %s",
                     g_enum_type.tp_name);
        return nullptr;
    }
    if (!restores_descriptor(state)) {
        PyErr_SetString(PyExc_TypeError,
                        "__pyx_unpickle_Enum() needs the state (name,) with a str name");
        return nullptr;
    }
    PyTypeObject* target = reinterpret_cast<PyTypeObject*>(type);
    // Only allocation happens here, so a subtype's __init__ does not run. The name is the only
    // field restored.
    Ref result = Ref::steal(target->tp_alloc(target, 0));
    if (!result) return nullptr;
    as_enum(result.get())->name = Py_NewRef(PyTuple_GET_ITEM(state, 0));
    return result.release();
}

// Static, because the helper function object keeps a pointer to this record.
PyMethodDef kUnpickleRecord = {"__pyx_unpickle_Enum", unpickle_enum, METH_VARARGS, nullptr};

PyObject* make_layout(const char* description) {
    Ref layout = Ref::steal(g_enum_type.tp_alloc(&g_enum_type, 0));
    if (!layout) return nullptr;
    // If making the string fails, the object is dropped with a null name, which enum_dealloc
    // accepts.
    as_enum(layout.get())->name = PyUnicode_FromString(description);
    return as_enum(layout.get())->name ? layout.release() : nullptr;
}

}  // namespace

int ready_layout_type(const char* qualified_module_name) noexcept {
    // A later import, even under another module name, keeps the first import's name and slots.
    if (PyType_HasFeature(&g_enum_type, Py_TPFLAGS_READY)) return 0;  // an earlier import
    PyTypeObject& t = g_enum_type;
    // The name is set only while unset, so a retry after a failed PyType_Ready reuses the text
    // instead of allocating it again.
    if (!t.tp_name && !(t.tp_name = lasting_text(qualified_module_name, ".Enum"))) return -1;
    t.tp_basicsize = sizeof(LayoutEnum);
    t.tp_dealloc = enum_dealloc;
    t.tp_repr = enum_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
    t.tp_traverse = enum_traverse;
    t.tp_clear = enum_clear;
    t.tp_methods = kEnumMethods;
    return PyType_Ready(&t);
}

// Returns 0, or a nonzero step with the error pending: 1 or 2 for the layout that failed, 3 for
// the helper. Each object replaces the previous one only after it is made, so a failure keeps the
// old one. The helper is stored for __reduce__ before the binding is attempted.
int complete_view_support(PyObject* module_dict, PyObject* module_name) noexcept {
    const char* descriptions[2] = {"<strided and direct>", "<contiguous and direct>"};
    for (int i = 0; i < 2; ++i) {
        PyObject* layout = make_layout(descriptions[i]);
        if (!layout) return i + 1;
        Py_XSETREF(g_layouts[i], layout);
    }
    // self is null. module_name becomes the helper's __module__.
    PyObject* helper = PyCFunction_NewEx(&kUnpickleRecord, nullptr, module_name);
    if (!helper) return 3;
    Py_XSETREF(g_unpickle, helper);
    if (PyDict_SetItemString(module_dict, "__pyx_unpickle_Enum", helper) < 0) return 3;
    return 0;
}

}  // namespace qv
