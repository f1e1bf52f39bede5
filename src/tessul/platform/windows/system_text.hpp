// The system's own words for a Win32 error code.
#pragma once

#include <windows.h>

#include <string>

namespace tessul {

// FormatMessage's text for `code` without its line end and final full stop, with the
// code itself in brackets: "Access is denied (error 5)".
inline std::string system_text(DWORD code) {
    char buf[512];
    DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 &&
           (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
        --n;
    }
    std::string text = n > 0 ? std::string(buf, n) : std::string("system error");
    return text + " (error " + std::to_string(code) + ")";
}

}  // namespace tessul
