// Constructor keywords of the discovery classes, one table per class. A row names the
// keyword, says how its Python value is converted and what it defaults to (the value,
// and the text the signature shows), and which field of the class's run configuration
// it fills. The table is the whole of a class's argument handling: its order is the
// positional order, it drives the parsing and it writes the text signature. A new
// keyword is one row (plus the field it fills, if that is new).
#pragma once

#include <Python.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tessul/core/cancel.hpp"
#include "tessul/core/time.hpp"
#include "tessul/py/convert.hpp"
#include "tessul/py/types.hpp"

namespace tessul::py {

// One row of a class's table.
template <class Config>
struct keyword {
    const char* name;
    const char* shown;  // the default as the text signature shows it
    // Stores the converted value of `given` into its field of `config`, or the default
    // when `given` is null (the keyword was omitted). A bad value raises, naming
    // `name`, and throws error_already_set.
    void (*fill)(Config& config, PyObject* given, const char* name);
};

// The most keywords a class may have (PyArg_ParseTupleAndKeywords is given this
// many output pointers; the format string says how many it uses).
inline constexpr std::size_t max_keywords = 24;

// What the interpreter's parser needs for one class, and the class's text signature;
// made once per class from its table.
struct keyword_layout {
    std::string format;              // "|OO...O:ClassName"
    std::vector<const char*> names;  // the keyword names, then null
    std::string signature;           // "ClassName(name=shown, ...)"
};

keyword_layout layout_of(const char* class_name, std::span<const char* const> names,
                         std::span<const char* const> shown);

// Splits the call's arguments by the layout with the interpreter's own parser (its
// messages for a surplus, unknown or repeated argument). Each slot gets the given
// object (borrowed) or null. Throws error_already_set when the parser refused.
void split_arguments(PyObject* args, PyObject* kwargs, const keyword_layout& layout,
                     std::array<PyObject*, max_keywords>& given);

template <class Config>
keyword_layout layout_of(const char* class_name, std::span<const keyword<Config>> table) {
    std::vector<const char*> names, shown;
    for (const auto& k : table) {
        names.push_back(k.name);
        shown.push_back(k.shown);
    }
    return layout_of(class_name, names, shown);
}

// A new configuration from the call's arguments, converted in table order; the first
// conversion that fails raises.
template <class Config>
Config from_arguments(std::span<const keyword<Config>> table, const keyword_layout& layout,
                      PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, max_keywords> given{};
    split_arguments(args, kwargs, layout, given);
    Config config{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i].fill(config, given[i], table[i].name);
    return config;
}

// ---- fields ----------------------------------------------------------------------

// A field inside a member of the configuration: member_path<&Config::filter, &Filter::vid>{}.
template <auto... Members>
struct member_path {};

template <auto Field, class Config>
constexpr auto& field_of(Config& config) {
    if constexpr (std::is_member_object_pointer_v<decltype(Field)>) {
        return config.*Field;
    } else {
        return []<auto... Members>(Config& c, member_path<Members...>) -> auto& {
            return (c.*....*Members);
        }(config, Field);
    }
}

// ---- converters, chosen by the field's type ----------------------------------------

template <class T>
inline constexpr bool is_unsigned_v = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A given Python value into a field. None is "not set" for the optional kinds (optional
// values, shared buffers, the token) and refused by every other kind.
template <class Field>
void convert_into(Field& field, PyObject* given, const char* name) {
    using std::chrono::nanoseconds;
    if constexpr (std::is_same_v<Field, bool>) {
        field = to_bool(given, name);
    } else if constexpr (is_unsigned_v<Field>) {
        field = to_uint<Field>(given, name);
    } else if constexpr (std::is_same_v<Field, nanoseconds>) {
        field = millis(to_uint<std::uint64_t>(given, name));  // a `_ms` keyword
    } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
        field = to_optional_string(given, name);
    } else if constexpr (is_optional<Field>::value) {
        field = to_optional_uint<typename Field::value_type>(given, name);
    } else if constexpr (std::is_same_v<Field, std::shared_ptr<const byte_string>>) {
        field = share(to_optional_bytes(given, name));
    } else if constexpr (std::is_same_v<Field, std::shared_ptr<const std::string>>) {
        field = share(to_optional_string(given, name));
    } else if constexpr (std::is_same_v<Field, cancel_flag_ref>) {
        field = to_optional_token(given, name);
    } else if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
        field = to_string_list(given, name);
    } else if constexpr (std::is_same_v<Field, std::shared_ptr<const std::vector<std::uint32_t>>>) {
        std::vector<std::uint32_t> items;
        for (auto v : to_uint_list(given, name, 0xffffffffu)) {
            items.push_back(static_cast<std::uint32_t>(v));
        }
        field = std::make_shared<const std::vector<std::uint32_t>>(std::move(items));
    } else {
        static_assert(sizeof(Field) == 0, "no conversion for this field type");
    }
}

// An empty value of a sequence field (shown "..."), shared where the field is shared.
template <class Field>
Field empty_value() {
    if constexpr (requires { typename Field::element_type; }) {
        return std::make_shared<typename Field::element_type>();
    } else {
        return Field{};
    }
}

// ---- defaults --------------------------------------------------------------------

// The decimal digits of V, as a constant string.
template <std::uint64_t V>
inline constexpr auto decimal = [] {
    std::array<char, 21> text{};
    char reversed[21] = {};
    int n = 0;
    std::uint64_t v = V;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) text[i] = reversed[n - 1 - i];
    return text;
}();

template <auto Field, class Default>
struct row {
    const char* name;

    template <class Config>
    static void fill(Config& config, PyObject* given, const char* keyword_name) {
        auto& field = field_of<Field>(config);
        if (given != nullptr) {
            convert_into(field, given, keyword_name);
        } else {
            Default::store(field);
        }
    }

    template <class Config>
    constexpr operator keyword<Config>() const {  // NOLINT(google-explicit-constructor)
        return {name, Default::shown(), &fill<Config>};
    }
};

struct unset_default {
    static constexpr const char* shown() { return "None"; }
    template <class Field>
    static void store(Field& field) {
        field = Field{};
    }
};

struct empty_default {
    static constexpr const char* shown() { return "..."; }
    template <class Field>
    static void store(Field& field) {
        field = empty_value<Field>();
    }
};

template <auto V>
struct value_default {
    static constexpr const char* shown() {
        if constexpr (std::is_same_v<decltype(V), bool>) {
            return V ? "True" : "False";
        } else {
            return decimal<static_cast<std::uint64_t>(V)>.data();
        }
    }
    template <class Field>
    static void store(Field& field) {
        if constexpr (std::is_same_v<Field, std::chrono::nanoseconds>) {
            field = millis(V);
        } else {
            field = static_cast<Field>(V);
        }
    }
};

// ---- rows ------------------------------------------------------------------------

// A keyword that defaults to None, meaning "not set".
template <auto Field>
constexpr row<Field, unset_default> optional_keyword(const char* name) {
    return {name};
}

// A sequence keyword that defaults to empty (the signature shows "...").
template <auto Field>
constexpr row<Field, empty_default> sequence_keyword(const char* name) {
    return {name};
}

// A number or flag keyword with a default value (None refused); a duration field takes
// the value as milliseconds.
template <auto Field, auto Default>
constexpr row<Field, value_default<Default>> value_keyword(const char* name) {
    return {name};
}

}  // namespace tessul::py
