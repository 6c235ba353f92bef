/*
 * Checks how ResponseBuffer moves its position and grows: a write lands at the position, advances
 * it and extends the size only when it runs past the end. The later tests hold it to MaxSize and
 * check that a refused write leaves the contents as they were.
 */
#include "platform/Errors.hpp"
#include "platform/ResponseBuffer.hpp"

#include "BufferText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tilemint;
using tilemint::test::Content;

namespace {}  // namespace

TEST(ResponseBufferTest, WritesOverwriteThenExtendAndNeverShorten) {
    ResponseBuffer b;
    EXPECT_EQ(b.Size(), 0u);
    b.Write("abcdef", 6);
    EXPECT_EQ(b.Position(), 6u);
    b.SetPosition(0);
    b.Write("XY", 2);
    EXPECT_EQ(Content(b), "XYcdef");
    EXPECT_EQ(b.Position(), 2u);
    // Bytes 4 and 5 are overwritten and two more are appended, so the size goes from 6 to 8.
    b.SetPosition(4);
    b.Write("1234", 4);
    EXPECT_EQ(Content(b), "XYcd1234");
    EXPECT_EQ(b.Size(), 8u);
    b.Write("", 0);
    EXPECT_EQ(b.Size(), 8u);
    EXPECT_THROW(b.SetPosition(9), Error);
    EXPECT_EQ(b.Position(), 8u);
}

TEST(ResponseBufferTest, RefusesToGrowPastItsLimitWithTheOutOfMemoryError) {
    ResponseBuffer b;
    const std::vector<char> piece(1 << 20, 'x');
    // The size can equal MaxSize afterwards only because MaxSize is a whole number of these 1 MiB
    // pieces.
    for (std::uint64_t i = 0; i < ResponseBuffer::MaxSize / piece.size(); ++i) b.Write(piece.data(), piece.size());
    EXPECT_EQ(b.Size(), ResponseBuffer::MaxSize);
    try {
        b.Write("y", 1);
        FAIL() << "wrote past the limit";
    } catch (const OutOfMemoryError& e) {
        EXPECT_STREQ(e.what(), OutOfMemoryMessage);
    }
    EXPECT_EQ(b.Size(), ResponseBuffer::MaxSize);
    EXPECT_EQ(b.Position(), ResponseBuffer::MaxSize);
    // Overwriting inside the limit still works.
    b.SetPosition(0);
    b.Write("z", 1);
    EXPECT_EQ(b.Bytes()[0], 'z');
}

// With the position at 2, adding SIZE_MAX in 64 bits would give 1, which looks well within the
// limit.
TEST(ResponseBufferTest, AHugeSingleWriteIsRefusedBeforeAnyCopy) {
    ResponseBuffer b;
    b.Write("ab", 2);
    static const char one = 'x';
    // A count that would wrap a 64-bit sum must not slip past the check.
    EXPECT_THROW(b.Write(&one, SIZE_MAX), OutOfMemoryError);
    EXPECT_EQ(Content(b), "ab");
}
