// Look-up of a module global by name at a use site: first in the module's
// namespace, then among the builtins. Each site remembers what it found in
// the namespace with the namespace's version stamp, so an unchanged
// namespace costs no dict search and a rebinding takes effect at once.
#pragma once

#include "frame/ref.h"

#include <cstdint>

namespace qv {

struct GlobalSite {
    std::uint64_t version = 0;  // namespace version at the last search; 0: none yet
    PyObject* found = nullptr;  // borrowed from the namespace, or null when absent there
};

QV_COLD PyObject* look_up_global_slow(PyObject* globals, PyObject* builtins, PyObject* name,
                                      GlobalSite& site) noexcept;

// Returns a new reference, or null with NameError "name '%U' is not defined".
inline PyObject* look_up_global(PyObject* globals, PyObject* builtins, PyObject* name,
                                GlobalSite& site) noexcept {
    const std::uint64_t version = reinterpret_cast<PyDictObject*>(globals)->ma_version_tag;
    if (QV_LIKELY(site.found && site.version == version)) return Py_NewRef(site.found);
    return look_up_global_slow(globals, builtins, name, site);
}

}  // namespace qv
