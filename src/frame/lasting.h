// Process-wide state made while the interpreter runs and never given back:
// it lives as long as the process, beyond the interpreter, since static
// destructors would run after the interpreter has ended and could no longer
// release what it holds. Making it throws nothing.
#pragma once

#include "frame/ref.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace qv {

// A T in static storage, constructed in place and never destroyed.
template <typename T>
class Lasting {
public:
    template <typename... Args>
    explicit Lasting(Args&&... args) noexcept {
        static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
        new (storage_) T(std::forward<Args>(args)...);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// The one T made from `args`, at the first call, and never destroyed: what a
// module's accessors of its state return (frame(), constants()).
template <typename T, const auto&... args>
T& lasting_instance() noexcept {
    static Lasting<T> instance(args...);
    return *instance;
}

// `head` followed by `tail`, in memory of the interpreter's allocator, for
// the names that static type objects and traceback records point to. Null
// with MemoryError.
inline const char* lasting_text(const char* head, const char* tail) noexcept {
    const std::size_t head_length = std::strlen(head), tail_length = std::strlen(tail);
    char* text = static_cast<char*>(PyMem_Malloc(head_length + tail_length + 1));
    if (!text) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(text, head, head_length);
    std::memcpy(text + head_length, tail, tail_length + 1);
    return text;
}

}  // namespace qv
