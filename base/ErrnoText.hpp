#pragma once
// ErrnoText: an errno value as the C library's own text.

#include <string>

#include <string.h>

namespace tilemint::base {

// strerror_r's text for code (an errno value), such as "Invalid argument". Never fails: an unknown
// code gives the library's "Unknown error N".
inline std::string ErrnoText(int code) {
    char buffer[256];
#ifdef _WIN32
    // The Windows C runtime has strerror_s, which always fills the buffer.
    if (::strerror_s(buffer, sizeof buffer, code) != 0) return "Unknown error " + std::to_string(code);
    return buffer;
#else
    // GNU strerror_r may return a static string instead of filling the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
#endif
}

}  // namespace tilemint::base
