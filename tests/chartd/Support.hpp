// Helpers of the chartd tests: a small HTTP/1.1 client on loopback, PNG reading and an independent
// QR reader (zbar).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chartd_test {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // keys in lower case
    std::string body;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One keep-alive TCP connection to 127.0.0.1:port. Every call fails the current test (via
// ADD_FAILURE) and returns nullopt on a socket error, a reset or a malformed answer; reads time out
// after 10 s.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    bool sendRaw(std::string_view bytes);
    // Reads one answer; HEAD answers are read without a body, whatever Content-Length says.
    std::optional<HttpResponse> readResponse(bool head = false);
    std::optional<HttpResponse> request(const std::string& method, const std::string& target);
    // True when the server closes the connection within `seconds` without sending anything.
    bool closedByPeerWithin(double seconds);

private:
    int fd_ = -1;
    std::string pending_;
};

// GET (or another method) on a fresh connection.
std::optional<HttpResponse> fetch(std::uint16_t port, const std::string& target, const std::string& method = "GET");

// Percent-encodes every byte except letters and digits; blanks become "+".
std::string formEncode(std::string_view bytes);

struct GreyImage {
    int width = 0;
    int height = 0;
    int bitDepth = 0;  // from the IHDR chunk
    int colorType = -1;
    std::vector<std::uint8_t> pixels;  // 0 black .. 255 white, row by row
    bool dark(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] < 128; }
};

// Decodes a PNG file with libpng; nullopt when it is not one.
std::optional<GreyImage> decodePng(const std::string& png);

// The payloads of the QR codes zbar finds in the picture, as raw bytes (no charset guessing).
std::vector<std::string> readQrCodes(const GreyImage& image);

}  // namespace chartd_test
