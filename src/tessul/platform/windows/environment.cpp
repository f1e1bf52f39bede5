// Environment variables on Windows: the process's environment block, read as UTF-16.
#include "tessul/platform/environment.hpp"

#include <windows.h>

namespace tessul {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name(name.begin(), name.end());  // the names asked for are ASCII
    std::wstring value(128, L'\0');
    // The value may grow between the call that sizes it and the one that reads it.
    for (int tries = 0; tries < 4; ++tries) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Set but empty leaves the error at success.
            if (::GetLastError() == ERROR_SUCCESS) return std::string();
            return std::nullopt;
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.assign(n, L'\0');  // n counts the terminator when the buffer was short
        if (tries == 3) return std::nullopt;
    }
    const int size =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                              static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                          static_cast<int>(value.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace tessul
