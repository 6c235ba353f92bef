#pragma once
// Errors raised by the platform layer. Each derives from tilemint::Error and carries, as what(), a
// complete sentence in UTF-8 that can be shown to a user as it is.

#include <stdexcept>
#include <string>

namespace tilemint {

// The general error class, the base of every error of this layer and of the layers built on it.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Memory ran out, or a buffer would grow past its limit. Its text is OutOfMemoryMessage.
class OutOfMemoryError : public Error {
public:
    OutOfMemoryError();
};
inline constexpr const char* OutOfMemoryMessage = "Out of memory.";

// A text could not be converted to a number.
class ConvertError : public Error {
public:
    using Error::Error;
};

// A PNG picture could not be decoded; Kind says which of the three failures it was.
class PngError : public Error {
public:
    enum class Kind { InvalidHeader, Damaged, TooLarge };
    PngError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace tilemint
