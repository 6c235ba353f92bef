/*
 * Keeps a byte vector and a write position in step under one size limit. A write first secures its
 * room and only then copies and moves the position, so a refused one changes neither.
 */
#include "platform/ResponseBuffer.hpp"

#include "platform/Errors.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace tilemint {

ResponseBuffer::ResponseBuffer(std::span<const std::uint8_t> bytes) {
    Write(bytes.data(), bytes.size());
    // Write left the position at the end of the copy.
    position_ = 0;
}

void ResponseBuffer::SetPosition(std::uint64_t position) {
    if (position > bytes_.size()) throw Error("Stream position out of range");
    position_ = position;
}

void ResponseBuffer::Write(const void* data, std::size_t count) {
    if (count == 0) return;
    // Compared by subtraction because position_ + count could wrap. The position never passes
    // MaxSize, so the difference cannot.
    if (count > MaxSize - position_) throw OutOfMemoryError();
    const std::uint64_t end = position_ + count;
    if (end > bytes_.size()) {
        try {
            // Grow geometrically but never reserve past the limit, so the limit is also the most we take.
            if (end > bytes_.capacity())
                bytes_.reserve(std::min<std::uint64_t>(std::max<std::uint64_t>(end, 2 * bytes_.capacity()), MaxSize));
            bytes_.resize(end);
        } catch (const std::bad_alloc&) {
            throw OutOfMemoryError();
        } catch (const std::length_error&) {
            throw OutOfMemoryError();
        }
    }
    std::memcpy(bytes_.data() + position_, data, count);
    position_ = end;
}

}  // namespace tilemint
