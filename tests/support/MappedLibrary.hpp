#pragma once
// Whether a shared library is loaded in this process.

#include <string_view>

namespace tilemint::test {

// True when a file whose path contains Name ("libcurl", "libproxy.so") is mapped into this process, as
// /proc/self/maps lists it. False also when that list cannot be read.
bool IsLibraryMapped(std::string_view name);

}  // namespace tilemint::test
