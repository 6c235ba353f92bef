// The compressed rows of the service's pictures inflate back to the picture, through zlib.
#include "chartd/formats/RowDeflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tilemint::chartd;

// Inflates with zlib, which checks the Huffman codes, every distance and the Adler-32.
std::vector<unsigned char> Inflate(const std::vector<unsigned char>& stream, std::size_t expected) {
    std::vector<unsigned char> out(expected + 1);
    uLongf size = uLongf(out.size());
    const int rc = ::uncompress(out.data(), &size, stream.data(), uLong(stream.size()));
    EXPECT_EQ(rc, Z_OK) << "zlib: " << ::zError(rc);
    out.resize(size);
    return out;
}

// Rows given as a pattern: a letter repeated is a row shown again.
struct RowCase {
    const char* Name;
    std::size_t Stride;
    std::string Pattern;
};

TEST(ChartdRowDeflate, InflatesBackToTheRowsItWasGiven) {
    const RowCase cases[] = {
        {"one row", 5, "a"},
        {"stride 1, short repeats sent as literals", 1, "aabbbc"},
        {"stride 2", 2, "aab"},
        {"runs across the 258-byte match limit", 129, "aaaaab"},
        {"a run one and two bytes past 258", 259, "aa"},
        {"a run one and two bytes past 258", 260, "aa"},
        {"widest rows, long repeats", 126, std::string(300, 'a') + std::string(40, 'b') + std::string(659, 'a')},
        {"all distinct", 38, "abcdefghij"},
        {"short rows, long repeats", 38, std::string(999, 'a') + "b"},
    };
    std::mt19937 random(8);
    for (const RowCase& c : cases) {
        for (const char* content : {"random", "runs", "zero"}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + content);
            // The picture as it should inflate, and its distinct rows with their repeats.
            std::vector<unsigned char> picture, distinct;
            std::vector<std::size_t> repeats;
            for (std::size_t y = 0; y < c.Pattern.size(); ++y) {
                if (y > 0 && c.Pattern[y] == c.Pattern[y - 1]) {
                    ++repeats.back();
                    picture.insert(picture.end(), picture.end() - std::ptrdiff_t(c.Stride), picture.end());
                    continue;
                }
                for (std::size_t x = 0; x < c.Stride; ++x)
                    distinct.push_back(content[0] == 'z'                        ? 0
                                       : content[0] == 'r' && content[1] == 'a' ? static_cast<unsigned char>(random())
                                       : (x / 5 + y) % 3 == 0                   ? 0xFF
                                                                                : 0x00);
                picture.insert(picture.end(), distinct.end() - std::ptrdiff_t(c.Stride), distinct.end());
                repeats.push_back(1);
            }
            std::vector<unsigned char> stream;
            AppendZlibRows(stream, distinct.data(), c.Stride, repeats);
            EXPECT_EQ(Inflate(stream, picture.size()), picture);
        }
    }
}

// Byte counts 1, 1, 2, 4, ... 2^16 make an unlimited Huffman tree 17 levels deep; deflate allows 15.
TEST(ChartdRowDeflate, KeepsCodesWithinFifteenBitsForSkewedCounts) {
    std::vector<int> left;
    left.push_back(1);
    for (int value = 1; value < 18; ++value) left.push_back(1 << (value - 1));
    // The commonest byte left each time, never three alike in a row, so that no run turns into a reference.
    std::vector<unsigned char> row;
    for (;;) {
        int pick = -1;
        for (int value = 0; value < int(left.size()); ++value) {
            const bool third = row.size() >= 2 && row[row.size() - 1] == value && row[row.size() - 2] == value;
            if (left[std::size_t(value)] > 0 && !third &&
                (pick < 0 || left[std::size_t(value)] > left[std::size_t(pick)]))
                pick = value;
        }
        if (pick < 0) break;
        --left[std::size_t(pick)];
        row.push_back(static_cast<unsigned char>(pick));
    }
    const std::size_t stride = row.size() / 4;
    std::vector<unsigned char> stream;
    AppendZlibRows(stream, row.data(), stride, std::vector<std::size_t>(4, 1));
    row.resize(4 * stride);
    EXPECT_EQ(Inflate(stream, row.size()), row);
}

}  // namespace
