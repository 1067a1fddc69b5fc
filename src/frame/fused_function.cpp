// The fused function type: a native function with per-type variants, chosen
// at each call by the function's dispatcher or explicitly by indexing.
#include "frame/arg_binding.h"
#include "frame/function_types.h"
#include "frame/native_function_slots.h"

namespace qv {
namespace {

// Valid only for objects of the fused type or a subtype: FusedFunction starts with its
// NativeFunction base, so the same pointer reaches both parts.
FusedFunction* as_fused(PyObject* self) { return reinterpret_cast<FusedFunction*>(self); }

// A dispatching function reports its signatures dict, while a variant, whose field stays null,
// reports None. No setter is registered, so assigning __signatures__ fails.
PyObject* get_signatures(PyObject* self, void*) {
    PyObject* signatures = as_fused(self)->signatures;
    return Py_NewRef(signatures ? signatures : Py_None);
}

PyGetSetDef kGetSet[] = {
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs the function's native dispatcher, which every function with
// signatures has: define_fused_function gives it one with its index before
// the signatures. The dict, the defaults and the index are held for the
// call: the dispatcher runs the argument's own code, which may replace or
// drop them.
PyObject* choose_variant(PyObject* self, PyObject* args, PyObject* kwargs) {
    FusedFunction* f = as_fused(self);
    const Ref signatures = Ref::borrow(f->signatures);
    const Ref defaults = Ref::borrow(f->base.defaults ? f->base.defaults : Py_None);
    const Ref sigindex = Ref::borrow(f->base.defaults_block[0]);
    // tp_call passes null kwargs when there are no keywords, but FusedDispatch takes None in that
    // case.
    return f->dispatch(self, signatures.get(), args, kwargs ? kwargs : Py_None, defaults.get(),
                       sigindex.get());
}

// A function without signatures runs its own entry point directly. A dispatcher first picks a
// variant, then calls it with the same args and kwargs.
PyObject* fused_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!as_fused(self)->signatures) return native_function_call(self, args, kwargs);
    Ref variant = Ref::steal(choose_variant(self, args, kwargs));
    if (!variant) return nullptr;
    // Our own variants run directly; anything else stored in the signatures
    // dict is called like any callable.
    if (Py_TYPE(variant.get()) == Py_TYPE(self) && !as_fused(variant.get())->signatures)
        return native_function_call(variant.get(), args, kwargs);
    return PyObject_Call(variant.get(), args, kwargs);
}

// A type stands for its name, anything else for its str().
PyObject* key_part(PyObject* item) {
    // For example, int gives 'int' and the string 'double' gives 'double'. An item whose __str__
    // raises makes the whole look-up fail.
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
}

// A tuple key is joined with '|', so (float, int) becomes 'float|int', the same form that
// fill_index splits. Any other key gives a single part.
PyObject* signature_key(PyObject* key) {
    if (!PyTuple_Check(key)) return key_part(key);
    const Py_ssize_t n = PyTuple_GET_SIZE(key);
    Ref parts = Ref::steal(PyList_New(n));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = key_part(PyTuple_GET_ITEM(key, i));
        if (!part) return nullptr;
        // SET_ITEM steals the part. If a later part fails, the slots not yet set are still null,
        // which the list's release accepts.
        PyList_SET_ITEM(parts.get(), i, part);
    }
    Ref separator = Ref::steal(PyUnicode_FromString("|"));
    if (!separator) return nullptr;
    return PyUnicode_Join(separator.get(), parts.get());
}

// Indexing picks a variant explicitly, straight from the signatures dict. It uses neither the
// signature index nor the selection cache. A missing text key raises KeyError naming that text.
PyObject* fused_getitem(PyObject* self, PyObject* key) {
    PyObject* signatures = as_fused(self)->signatures;
    if (!signatures) {
        PyErr_SetString(PyExc_TypeError, "function has no variants to select");
        return nullptr;
    }
    Ref name = Ref::steal(signature_key(key));
    if (!name) return nullptr;
    PyObject* variant = PyDict_GetItemWithError(signatures, name.get());
    if (!variant) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.get());
        return nullptr;
    }
    return Py_NewRef(variant);
}

PyMappingMethods kMapping = {nullptr, fused_getitem, nullptr};

// Only the two strong references this type adds are visited. The cache's other pointers are
// identity only.
int fused_traverse(PyObject* self, visitproc visit, void* arg) {
    FusedFunction* f = as_fused(self);
    Py_VISIT(f->signatures);
    Py_VISIT(f->selection.variant);
    return native_function_traverse(self, visit, arg);
}

// The whole cache is reset after the variant is dropped, so no stale identity pointers or versions
// are left for select_variant to compare.
int fused_clear(PyObject* self) {
    FusedFunction* f = as_fused(self);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->selection.variant);
    f->selection = SelectionCache{};
    return native_function_clear(self);
}

// Zero apart from its header until fused_function_type_template fills it.
PyTypeObject g_fused_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

// Describes the fused type. tp_base is not set here, and PyType_Ready is not called.
PyTypeObject* fused_function_type_template() {
    PyTypeObject& t = g_fused_function_type;
    t.tp_name = "fused_function";
    t.tp_basicsize = sizeof(FusedFunction);
    t.tp_dealloc = native_function_dealloc;
    t.tp_as_mapping = &kMapping;
    t.tp_call = fused_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = fused_traverse;
    t.tp_clear = fused_clear;
    t.tp_getset = kGetSet;
    // base is FusedFunction's first member, so this offset is the same in both structs and
    // __dict__ uses the shared dict field.
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    return &t;
}

PyObject* fused_function_new(PyMethodDef* record, PyObject* qualname, PyObject* module_name,
                             PyObject* globals, PyObject* code, FusedDispatch dispatch) noexcept {
    PyTypeObject* type = fused_function_type();
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // The object stays untracked until its fields are filled, so the collector never traverses a
    // half-made function.
    PyObject_GC_UnTrack(self.get());
    if (native_function_init_fields(self.get(), record, qualname, module_name, globals, code) <
        0)
        return nullptr;
    // Null for a variant. fused_dispatch_entry refuses a function without a dispatcher.
    as_fused(self.get())->dispatch = dispatch;
    PyObject_GC_Track(self.get());
    return self.release();
}

// The variants come first, so the dict is complete before the dispatcher exists. The index is set
// before the signatures, because choose_variant reads block[0] unchecked once signatures exist. On
// any failure the Refs drop what was made, and nothing is bound in the module.
int define_fused_function(const ModuleFrame& frame, FusedRecords& records,
                          PyObject* const (&keys)[2], PyObject* qualname,
                          PyObject* code) noexcept {
    auto make = [&](PyMethodDef* record, FusedDispatch dispatch) {
        Ref f = Ref::steal(fused_function_new(record, qualname, frame.qualified_name_object(),
                                              frame.dict(), code, dispatch));
        // function_set_defaults steals, so the shared empty tuple gets a reference of its own.
        if (f) function_set_defaults(f.get(), Py_NewRef(frame.empty_tuple()));
        return f;
    };
    Ref signatures = Ref::steal(PyDict_New());
    if (!signatures) return -1;
    for (int i = 0; i < 2; ++i) {
        Ref variant = make(&records.variants[i], nullptr);
        // If the two keys are equal, the second variant replaces the first.
        if (!variant || PyDict_SetItem(signatures.get(), keys[i], variant.get()) < 0) return -1;
    }
    Ref function = make(&records.dispatcher, records.dispatch);
    if (!function) return -1;
    // The signature index, empty until the first dispatch.
    PyObject** block = function_defaults_block(function.get(), 1);
    if (!block || !(block[0] = PyDict_New())) return -1;
    fused_function_set_signatures(function.get(), signatures.release());
    // The module dict takes its own reference, so the function outlives the local Ref through that
    // binding.
    return PyDict_SetItem(frame.dict(), qualname, function.get());
}

void fused_function_set_signatures(PyObject* function, PyObject* signatures) noexcept {
    Py_XSETREF(as_fused(function)->signatures, signatures);
}

namespace {

// The dispatcher's parameter names, interned at its first call. They are
// published together once all exist: a failure half way leaves them to be
// made again by the next call, never a null name to bind against.
PyObject* const* dispatcher_parameter_names() {
    static PyObject* published[4];
    if (published[0]) return published;
    const char* const texts[4] = {"signatures", "args", "kwargs", "defaults"};
    Ref made[4];
    for (int i = 0; i < 4; ++i) {
        made[i] = Ref::steal(PyUnicode_InternFromString(texts[i]));
        // On failure the names already made are released by their Refs, and published[0] stays
        // null.
        if (!made[i]) return nullptr;
    }
    for (int i = 0; i < 4; ++i) published[i] = made[i].release();
    return published;
}

}  // namespace

// Binds the four parameters by position or by name. It then checks that a dispatcher and its index
// exist, and that the types match what FusedDispatch expects, before passing raw pointers on.
PyObject* fused_dispatch_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* const* names = dispatcher_parameter_names();
    if (!names) return nullptr;
    Ref values[4];
    if (bind_arguments("__pyx_fused_cpdef", args, kwargs, {names, 4}, values) < 0)
        return nullptr;
    FusedFunction* f = as_fused(self);
    if (!f->dispatch || f->base.defaults_block_size < 1 || !f->base.defaults_block[0]) {
        PyErr_SetString(PyExc_SystemError, "fused function has no dispatcher");
        return nullptr;
    }
    PyObject* const signatures = values[0].get();
    PyObject* const call_args = values[1].get();
    PyObject* const call_kwargs = values[2].get();
    if (!PyDict_Check(signatures) || !PyTuple_Check(call_args) ||
        (call_kwargs != Py_None && !PyDict_Check(call_kwargs))) {
        PyErr_SetString(PyExc_TypeError,
                        "expected a signatures dict, an args tuple and a kwargs dict or None");
        return nullptr;
    }
    // The signatures dict here is the caller's argument, not necessarily the function's own. The
    // index is always the function's.
    const Ref sigindex = Ref::borrow(f->base.defaults_block[0]);
    return f->dispatch(self, signatures, call_args, call_kwargs, values[3].get(), sigindex.get());
}

}  // namespace qv
