// Helpers of the chartd tests: a small HTTP/1.1 client on loopback, PNG, GIF and SVG reading and an
// independent QR reader (zbar).
#pragma once

#include "WireClient.hpp"

#include "base/FileDescriptor.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chartd_test {

// An answer as WireClient reads it.
using HttpResponse = WireAnswer;

// The loopback address a connection goes to: 127.0.0.1 or ::1.
enum class Loopback { V4, V6 };

// One keep-alive TCP connection to 127.0.0.1:port (or [::1]:port). Every call fails the current test
// (via ADD_FAILURE) and returns nullopt on a socket error, a reset or an answer that is not WellFramed;
// reads time out after 10 s.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, Loopback loopback = Loopback::V4);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    bool SendRaw(std::string_view bytes);
    // Reads one answer (ReadAnswer); HEAD answers are read without a body, whatever Content-Length says.
    std::optional<HttpResponse> ReadResponse(bool head = false);
    // ReadResponse, except that a reset (the server closed the connection with the request unread) gives
    // nullopt and does not fail the test; a connection closed cleanly before a whole answer still does.
    std::optional<HttpResponse> ReadResponseUnlessReset();
    std::optional<HttpResponse> Request(const std::string& method, const std::string& target);
    // True when the server closes the connection within `seconds` without sending anything.
    bool ClosedByPeerWithin(double seconds);
    // True when something from the server (bytes or the end of the connection) waits to be read now.
    bool ReadableNow();

private:
    std::optional<HttpResponse> Read(bool head, bool resetAllowed);
    tilemint::base::FileDescriptor fd_;
    std::string pending_;
};

// GET (or another method) on a fresh connection.
std::optional<HttpResponse> Fetch(std::uint16_t port, const std::string& target, const std::string& method = "GET");

// Percent-encodes every byte except letters and digits; blanks become "+".
std::string FormEncode(std::string_view bytes);

struct GreyImage {
    int Width = 0;
    int Height = 0;
    int BitDepth = 0;  // from the IHDR chunk
    int ColorType = -1;
    std::vector<std::uint8_t> Pixels;  // 0 black .. 255 white, row by row
    bool IsDark(int x, int y) const { return Pixels[std::size_t(y) * std::size_t(Width) + std::size_t(x)] < 128; }
};

// Decodes a PNG file with libpng; nullopt when it is not one.
std::optional<GreyImage> DecodePng(const std::string& png);

// A picture in colour: R, G, B and A for each pixel, row by row, not premultiplied.
struct RgbaImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
    std::array<std::uint8_t, 4> At(int x, int y) const;
    // Composited over white, for ReadQrCodes.
    GreyImage Grey() const;
};

// Decodes a PNG, GIF or SVG picture: PNG with libpng, GIF with giflib (its first image, with the
// transparent index of its graphics control block), SVG by rsvg-convert at the document's own size.
// nullopt when it is not one (or rsvg-convert fails, which also fails the test).
std::optional<RgbaImage> DecodePngRgba(const std::string& png);
std::optional<RgbaImage> DecodeGif(const std::string& gif);
std::optional<RgbaImage> RasteriseSvg(const std::string& svg);

// What zbar gives of a QR code: its raw bytes, or the text zbarimg and the tools on zbar show, which zbar
// converts to UTF-8 from the charset an ECI designator names or, without one, from the charset it guesses.
enum class ZbarRead { Bytes, Shown };

// The payloads of the QR codes zbar finds in the picture, as raw bytes (no charset guessing) or as shown.
std::vector<std::string> ReadQrCodes(const GreyImage& image, ZbarRead read = ZbarRead::Bytes);

}  // namespace chartd_test
