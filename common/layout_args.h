// Type-checked layout strings for the variadic compose and parse calls (common/layout.h): a
// layout given as a literal is checked at compile time against the types of the arguments that
// follow it, and layout_arg brings each argument to the form the va_list engine reads.
// Header only, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A layout string made at run time; its codes are not checked against the arguments.
struct layout_unchecked {
    constexpr explicit layout_unchecked(const char* layout) : text(layout) {}
    const char* text;
};

namespace layout_detail {

// Never defined: a call to one of them in a constant evaluation is the compile error that names
// the fault.
void argument_type_does_not_fit_the_layout_code();
void layout_has_more_codes_than_arguments();
void layout_has_fewer_codes_than_arguments();

// What an argument can stand for, as a set of roles.
inline constexpr unsigned ROLE_INT = 1;          // an integer value (codes 1, 2, 4; the n of d, %)
inline constexpr unsigned ROLE_TEXT = 2;         // compose c
inline constexpr unsigned ROLE_WIDE = 4;         // compose o
inline constexpr unsigned ROLE_DATA = 8;         // compose d, %: the data pointer
inline constexpr unsigned ROLE_DATETIME = 16;    // compose t; parse t
inline constexpr unsigned ROLE_OUT1 = 32;        // parse 1
inline constexpr unsigned ROLE_OUT2 = 64;        // parse 2
inline constexpr unsigned ROLE_OUT4 = 128;       // parse 4; the length of parse d
inline constexpr unsigned ROLE_OUT_TEXT = 256;   // parse c
inline constexpr unsigned ROLE_OUT_WIDE = 512;   // parse o
inline constexpr unsigned ROLE_OUT_DATA = 1024;  // parse d, %: the data pointer

template <class T>
inline constexpr bool is_int_v = std::is_integral_v<T> || std::is_enum_v<T>;

// DATETIME and any other 8-byte plain structure.
template <class T>
consteval bool is_datetime() {
    if constexpr (std::is_class_v<T>) {
        return std::is_trivially_copyable_v<T> && sizeof(T) == 8;
    } else {
        return false;
    }
}

template <class T>
consteval unsigned compose_roles() {
    if constexpr (is_int_v<T>) {
        return ROLE_INT;
    } else if constexpr (std::is_null_pointer_v<T>) {
        return ROLE_TEXT | ROLE_WIDE | ROLE_DATA;
    } else if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        unsigned roles = ROLE_DATA;
        if constexpr (std::is_same_v<P, char>) roles |= ROLE_TEXT;
        if constexpr (std::is_same_v<P, char16_t>) roles |= ROLE_WIDE;
        if constexpr (is_datetime<P>()) roles |= ROLE_DATETIME;
        return roles;
    } else {
        return 0;
    }
}

template <class T>
consteval unsigned parse_roles() {
    if constexpr (is_int_v<T>) {
        return ROLE_INT;
    } else if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_pointer_t<T>;
        if constexpr (std::is_const_v<P> || std::is_void_v<P>) {
            return 0;
        } else if constexpr (is_int_v<P>) {
            return sizeof(P) == 1   ? ROLE_OUT1
                   : sizeof(P) == 2 ? ROLE_OUT2
                   : sizeof(P) == 4 ? ROLE_OUT4
                                    : 0;
        } else if constexpr (std::is_pointer_v<P>) {
            using Q = std::remove_cv_t<std::remove_pointer_t<P>>;
            unsigned roles = ROLE_OUT_DATA;
            if constexpr (std::is_same_v<Q, char>) roles |= ROLE_OUT_TEXT;
            if constexpr (std::is_same_v<Q, char16_t>) roles |= ROLE_OUT_WIDE;
            return roles;
        } else if constexpr (is_datetime<P>()) {
            return ROLE_DATETIME;
        } else {
            return 0;
        }
    } else {
        return 0;
    }
}

// The roles one code takes, in argument order (at most two), for compose or for parse.
struct code_roles {
    unsigned count;
    unsigned role[2];
};

consteval code_roles compose_code(char code) {
    switch (code) {
        case '1':
        case '2':
        case '4':
            return {1, {ROLE_INT, 0}};
        case 'c':
            return {1, {ROLE_TEXT, 0}};
        case 'o':
            return {1, {ROLE_WIDE, 0}};
        case 'd':
        case '%':
            return {2, {ROLE_DATA, ROLE_INT}};
        case 't':
            return {1, {ROLE_DATETIME, 0}};
        default:
            return {0, {0, 0}};
    }
}

consteval code_roles parse_code(char code) {
    switch (code) {
        case '1':
            return {1, {ROLE_OUT1, 0}};
        case '2':
            return {1, {ROLE_OUT2, 0}};
        case '4':
            return {1, {ROLE_OUT4, 0}};
        case 'c':
            return {1, {ROLE_OUT_TEXT, 0}};
        case 'o':
            return {1, {ROLE_OUT_WIDE, 0}};
        case 'd':
            return {2, {ROLE_OUT_DATA, ROLE_OUT4}};
        case '%':
            return {2, {ROLE_OUT_DATA, ROLE_INT}};
        case 't':
            return {1, {ROLE_DATETIME, 0}};
        default:
            return {0, {0, 0}};
    }
}

// Walks the layout, matching each code's roles against the next arguments' roles.
consteval void check_layout(const char* layout, const unsigned* args, size_t count,
                            code_roles (*roles_of)(char)) {
    size_t next = 0;
    for (const char* p = layout; *p != 0; ++p) {
        code_roles code = roles_of(*p);
        for (unsigned i = 0; i < code.count; ++i) {
            if (next == count) layout_has_more_codes_than_arguments();
            if ((args[next++] & code.role[i]) == 0) argument_type_does_not_fit_the_layout_code();
        }
    }
    if (next != count) layout_has_fewer_codes_than_arguments();
}

}  // namespace layout_detail

enum class layout_use { compose, parse };

// A layout whose codes fit the argument types A of a compose or a parse call.
template <layout_use Use, class... A>
struct layout_string {
    consteval layout_string(const char* layout) : text(layout) {
        if constexpr (Use == layout_use::compose) {
            constexpr unsigned roles[] = {layout_detail::compose_roles<A>()..., 0};
            layout_detail::check_layout(layout, roles, sizeof...(A), layout_detail::compose_code);
        } else {
            constexpr unsigned roles[] = {layout_detail::parse_roles<A>()..., 0};
            layout_detail::check_layout(layout, roles, sizeof...(A), layout_detail::parse_code);
        }
    }
    constexpr layout_string(layout_unchecked layout) : text(layout.text) {}
    const char* text;
};

template <class... A>
using layout_compose_string = layout_string<layout_use::compose, A...>;
template <class... A>
using layout_parse_string = layout_string<layout_use::parse, A...>;

// One argument in the form the va_list engine reads it: integers and enums as u32, pointers as
// they are, nullptr as a null const void*. Anything else does not compile.
template <class T>
constexpr auto layout_arg(T value) {
    if constexpr (layout_detail::is_int_v<T>) {
        return static_cast<uint32_t>(value);
    } else if constexpr (std::is_null_pointer_v<T>) {
        return static_cast<const void*>(nullptr);
    } else {
        static_assert(std::is_pointer_v<T>, "layout arguments are integers and pointers");
        return value;
    }
}
