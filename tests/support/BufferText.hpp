#pragma once
// A response buffer's bytes as text, for comparing in tests.

#include "platform/ResponseBuffer.hpp"

#include <string>

namespace tilemint::test {

inline std::string Content(const ResponseBuffer& buffer) {
    return std::string(buffer.Bytes().begin(), buffer.Bytes().end());
}

}  // namespace tilemint::test
