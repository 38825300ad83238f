#pragma once
// Internal: a field's mask and position, looked up by name in the register map once per thread and
// register rather than on every call, for the status reads that run in every poll pass of a
// program. The lookup is still by name, so a misspelt field fails on first use as anywhere else.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <vantrel/defs.hpp>

namespace vantrel::detail {

template <std::size_t N>
struct FieldName {
    char text[N];
    constexpr FieldName(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

struct Field {
    int mask = 0;
    int pos = 0;
};

template <FieldName Name>
Field field_of(const RegisterDescriptor& reg) {
    thread_local const RegisterDescriptor* seen = nullptr;
    thread_local Field field;
    if (&reg != seen) {
        field = {reg.FIELD(Name.view()), reg.POS(Name.view())};
        seen = &reg;
    }
    return field;
}

// The position alone: some fields are declared with a position and no mask.
template <FieldName Name>
int pos_of(const RegisterDescriptor& reg) {
    thread_local const RegisterDescriptor* seen = nullptr;
    thread_local int pos = 0;
    if (&reg != seen) {
        pos = reg.POS(Name.view());
        seen = &reg;
    }
    return pos;
}

}  // namespace vantrel::detail
