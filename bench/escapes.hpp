// The C escapes (\n, \r, \t, \0, \xHH) that the C++ baselines of bench/ read in the
// bytes given on their command lines.
#pragma once

#include <cctype>
#include <string>

namespace bench {

// Unescapes `s`: a backslash before any other character stands for that character, a
// trailing backslash for itself.
inline std::string unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\' || s[1] == '\0') {
            out += *s;
            continue;
        }
        ++s;
        switch (*s) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x': {
                int v = 0, n = 0;
                while (n < 2 && std::isxdigit(static_cast<unsigned char>(s[1]))) {
                    const char c = *++s;
                    v = v * 16 + (std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : (c | 0x20) - 'a' + 10);
                    ++n;
                }
                out += static_cast<char>(v);
                break;
            }
            default: out += *s;
        }
    }
    return out;
}

}  // namespace bench
