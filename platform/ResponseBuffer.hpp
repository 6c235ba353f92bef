#pragma once
// ResponseBuffer: a growable in-memory byte stream with a fixed upper limit on its size.

#include "platform/Stream.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tilemint {

class ResponseBuffer final : public Stream {
public:
    // The most bytes a buffer holds: a write that would take it past this throws OutOfMemoryError,
    // so that bytes from an untrusted source cannot exhaust the machine's memory.
    static constexpr std::uint64_t MaxSize = 64ull * 1024 * 1024;

    ResponseBuffer() = default;
    // A buffer that starts with a copy of bytes, positioned at 0. Throws OutOfMemoryError past MaxSize.
    explicit ResponseBuffer(std::span<const std::uint8_t> bytes);

    std::uint64_t Size() const noexcept override { return bytes_.size(); }
    std::uint64_t Position() const noexcept override { return position_; }
    // position must not exceed Size(); otherwise throws tilemint::Error and leaves the position as it was.
    void SetPosition(std::uint64_t position) override;
    // Overwrites and extends at the position, never shortens. Throws OutOfMemoryError, leaving the buffer
    // unchanged, when the result would exceed MaxSize or memory cannot be had.
    void Write(const void* data, std::size_t count) override;

    // All bytes held, from the start.
    std::span<const std::uint8_t> Bytes() const noexcept { return bytes_; }
    // The bytes from the position to the end.
    std::span<const std::uint8_t> Remaining() const noexcept { return Bytes().subspan(position_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace tilemint
