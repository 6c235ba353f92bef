// SHA-256 (FIPS 180-4), for tables of known answer digests.
#pragma once

#include <string>
#include <string_view>

namespace chartd_test {

// The SHA-256 digest of bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace chartd_test
