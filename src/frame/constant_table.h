// A module's constant strings and numbers, each listed once as a row
// {member, value} of a table, from which the import both makes it and checks
// that it was made.
#pragma once

#include "frame/ref.h"

#include <span>
#include <type_traits>

namespace qv {

template <typename Constants>
struct TextConstant {
    Ref Constants::*member;
    const char* text;  // becomes an interned str
};

template <typename Constants>
struct NumberConstant {
    Ref Constants::*member;
    long value;  // becomes an int
};

// Makes the objects of the rows in table order, the texts first. Returns -1
// with the error pending at the first that cannot be made.
template <typename Constants>
int make_constants(Constants& constants,
                   std::type_identity_t<std::span<const TextConstant<Constants>>> texts,
                   std::type_identity_t<std::span<const NumberConstant<Constants>>> numbers =
                       {}) noexcept {
    for (const auto& [member, text] : texts) {
        constants.*member = Ref::steal(PyUnicode_InternFromString(text));
        if (!(constants.*member)) return -1;
    }
    for (const auto& [member, value] : numbers) {
        constants.*member = Ref::steal(PyLong_FromLong(value));
        if (!(constants.*member)) return -1;
    }
    return 0;
}

}  // namespace qv
