/*
 * Binds a call's arguments to a fixed list of parameter names, none with a default, and produces
 * the interpreter's own TypeError messages. bind_arguments takes a fast path when there are no
 * keywords. Otherwise it fills the leading parameters from the tuple and looks up each remaining
 * name in the dict. If the dict holds more entries than were consumed, keyword_error walks it to
 * say which keyword was at fault.
 */
#include "frame/arg_binding.h"

namespace qv {
namespace {

// The count is always reported as "exactly", since no parameter has a default. For example, two
// parameters with one passed gives "f() takes exactly 2 positional arguments (1 given)".
QV_COLD int count_error(const char* function, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Position of `key` among the parameter names, or -1.
Py_ssize_t find_parameter(PyObject* key, std::span<PyObject* const> names) {
    // The first pass tests identity, since interned names usually match by pointer. Only the
    // second pass compares text.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (key == names[i]) return static_cast<Py_ssize_t>(i);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Callers check that key is a str first, so this comparison only tests equality of the
        // text.
        if (PyUnicode_Compare(key, names[i]) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Some keywords were not consumed: the first offending one, in the order
// they were passed, decides the message.
QV_COLD int keyword_error(const char* function, PyObject* kwargs, Py_ssize_t positional,
                          std::span<PyObject* const> names) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields entries in insertion order, so the first keyword the caller wrote decides
    // the message.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            return -1;
        }
        const Py_ssize_t index = find_parameter(key, names);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            return -1;
        }
        // The keyword names a parameter that a positional argument has already filled.
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function, key);
            return -1;
        }
    }
    // Unreachable while the dict is unchanged; a keyword removed meanwhile by
    // a key's own comparison is reported as a missing one.
    return count_error(function, static_cast<Py_ssize_t>(names.size()), positional);
}

}  // namespace

int bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                   std::span<PyObject* const> names, std::span<Ref> values) noexcept {
    const Py_ssize_t expected = static_cast<Py_ssize_t>(names.size());
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // With no keywords, the positional count must equal the parameter count exactly.
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
        if (positional != expected) return count_error(function, expected, positional);
        for (Py_ssize_t i = 0; i < expected; ++i)
            values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
        return 0;
    }
    // Too many positionals fail before any keyword is looked up.
    if (positional > expected) return count_error(function, expected, positional);
    for (Py_ssize_t i = 0; i < positional; ++i)
        values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    Py_ssize_t consumed = 0;
    for (Py_ssize_t i = positional; i < expected; ++i) {
        // A missing key gives null without an error set; a failing __eq__ of a key gives null with
        // the error pending.
        values[i] = Ref::borrow(PyDict_GetItemWithError(kwargs, names[i]));
        if (!values[i]) {
            if (PyErr_Occurred()) return -1;
            // The first missing name fixes the count. For example, with 3 parameters, 1 positional
            // and only names[1] passed by keyword, the message says "(2 given)".
            return count_error(function, expected, i);
        }
        ++consumed;
    }
    // Every parameter from `positional` on was found, so consumed is expected minus positional.
    // Any surplus entry is a keyword that matched none of them or repeated a positional one.
    if (PyDict_GET_SIZE(kwargs) > consumed)
        return keyword_error(function, kwargs, positional, names);
    return 0;
}

}  // namespace qv
