#pragma once
// A byte stream with a 64-bit size and a current position, written at the position.

#include <cstddef>
#include <cstdint>

namespace tilemint {

class Stream {
public:
    virtual ~Stream() = default;

    // Number of bytes held.
    virtual std::uint64_t Size() const noexcept = 0;
    // Current position, 0..Size().
    virtual std::uint64_t Position() const noexcept = 0;
    // Moves the position to position, which must not exceed Size(); a larger value throws tilemint::Error.
    virtual void SetPosition(std::uint64_t position) = 0;
    // Writes count bytes at the position, overwriting and then extending, and advances the position by count.
    // Either all bytes are taken or the stream is unchanged and an exception (a tilemint::Error) is raised.
    virtual void Write(const void* data, std::size_t count) = 0;
};

}  // namespace tilemint
