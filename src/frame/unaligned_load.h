// Reading one element from memory that need not be aligned for its type:
// rows of a foreign buffer, cells addressed by byte offsets.
#pragma once

#include <cstring>

namespace qv {

template <typename T>
[[gnu::always_inline]] inline T load(const char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace qv
