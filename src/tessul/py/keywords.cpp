// The parts of keyword handling that do not depend on a class's configuration.
#include "tessul/py/keywords.hpp"

#include <stdexcept>
#include <utility>

#include "tessul/py/errors.hpp"

namespace tessul::py {

keyword_layout layout_of(const char* class_name, std::span<const char* const> names,
                         std::span<const char* const> shown) {
    if (names.size() > max_keywords) {
        throw std::logic_error(std::string(class_name) +
                               " has more keywords than the parser takes");
    }
    keyword_layout layout;
    layout.format.append("|").append(names.size(), 'O').append(":").append(class_name);
    layout.signature.append(class_name).append("(");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) layout.signature.append(", ");
        layout.signature.append(names[i]).append("=").append(shown[i]);
    }
    layout.signature.append(")");
    layout.names.assign(names.begin(), names.end());
    layout.names.push_back(nullptr);
    return layout;
}

void split_arguments(PyObject* args, PyObject* kwargs, const keyword_layout& layout,
                     std::array<PyObject*, max_keywords>& given) {
    // Every slot is passed; the parser fills as many as the format names and leaves
    // the rest alone.
    const bool parsed = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, layout.format.c_str(),
                                           const_cast<char**>(layout.names.data()),
                                           &given[I]...) != 0;
    }(std::make_index_sequence<max_keywords>{});
    if (!parsed) throw error_already_set{};
}

}  // namespace tessul::py
