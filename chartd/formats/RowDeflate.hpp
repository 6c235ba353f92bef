// Compressing the image data of a picture whose rows repeat: a QR code drawn at several pixels a module
// repeats each pixel row scale − 1 times. General-purpose compressors still read, hash and match every
// repeated byte; here each run of repeats costs a few back references, and only the distinct rows are
// scanned.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tilemint::chartd {

// Appends to out the zlib stream (RFC 1950, one dynamic-Huffman deflate block of RFC 1951) of a picture
// given by its distinct rows: rows holds repeats.size() rows of `stride` bytes one after the other, and
// the picture shows row i repeats[i] times (each ≥ 1) before row i + 1. stride is 1..32768. Throws
// std::bad_alloc.
void AppendZlibRows(std::vector<unsigned char>& out, const unsigned char* rows, std::size_t stride,
                    const std::vector<std::size_t>& repeats);
// The same stream appended to a string, such as an answer's body.
void AppendZlibRows(std::string& out, const unsigned char* rows, std::size_t stride,
                    const std::vector<std::size_t>& repeats);

}  // namespace tilemint::chartd
