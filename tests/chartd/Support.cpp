/*
 * Gives the tests a blocking HTTP client and turns PNG, GIF and SVG pictures into pixels that zbar
 * can read. The client collects socket bytes in one buffer until ReadAnswer finds a whole answer,
 * and what follows that answer stays there for the next read. SVG is rendered to PNG by an outside
 * program and then takes the PNG path; GIF frames become the same RGBA layout. A colour picture
 * must be flattened to grey before the QR reader takes it.
 */
#include "Support.hpp"

#include "base/CHandle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <arpa/inet.h>
#include <gif_lib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zbar.h>

namespace chartd_test {

// A failure here leaves fd_ empty rather than throwing. The other methods test fd_ first, so a
// test goes on after the recorded failure without touching a socket.
HttpConnection::HttpConnection(std::uint16_t port, Loopback loopback) {
    // Close-on-exec keeps the socket out of programs started meanwhile, such as rsvg-convert,
    // whose copy would hold the connection open after this object closes its own.
    fd_.Reset(::socket(loopback == Loopback::V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    // The limit holds for each receive or send, not for a whole answer. On Linux the send timeout
    // bounds connect too, so it is set before connecting.
    timeval timeout{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Without this, a request sent in several small pieces could be held back until the server
    // acknowledges the earlier ones.
    int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    const int connected = loopback == Loopback::V6 ? ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                                   : ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (connected != 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        fd_.Reset();
    }
}

HttpConnection::~HttpConnection() = default;

// send may take fewer bytes than offered, so the loop drops what went out and offers the rest.
// Empty input succeeds on an open connection and gives false on one that never opened.
bool HttpConnection::SendRaw(std::string_view bytes) {
    while (fd_ && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default
        // SIGPIPE would end the whole test program.
        const ssize_t sent = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "send: " << std::strerror(errno);
            return false;
        }
        bytes.remove_prefix(std::size_t(sent));
    }
    return static_cast<bool>(fd_);
}

std::optional<HttpResponse> HttpConnection::ReadResponse(bool head) {
    return Read(head, false);
}

std::optional<HttpResponse> HttpConnection::ReadResponseUnlessReset() {
    return Read(false, true);
}

std::optional<HttpResponse> HttpConnection::Read(bool head, bool resetAllowed) {
    if (!fd_) return std::nullopt;
    HttpResponse response;
    std::size_t taken;
    // ReadAnswer gives 0 while the answer is incomplete, otherwise the number of bytes it used.
    // Bytes left from an earlier read are tried first, so a second answer that came with the first
    // needs no recv, which could block.
    while ((taken = ReadAnswer(pending_, head, response)) == 0) {
        char buffer[16384];
        const ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == ECONNRESET && resetAllowed) return std::nullopt;
        if (got <= 0) {
            ADD_FAILURE() << "connection ended before a whole answer (" << std::strerror(errno) << "), after "
                          << pending_.size() << " bytes";
            return std::nullopt;
        }
        pending_.append(buffer, std::size_t(got));
        // The next round parses pending_ from its start again, so nothing of the partial parse may
        // remain.
        response = {};
    }
    // Cuts off just this answer. If 500 bytes are pending and the answer took 300, the next read
    // starts with the other 200.
    pending_.erase(0, taken);
    if (!response.WellFramed) {
        ADD_FAILURE() << "an answer that is not well framed: status " << response.Status;
        return std::nullopt;
    }
    return response;
}

// The target goes out as given, so it must already be encoded. The answer to HEAD may state a
// Content-Length with no body after it; without the flag the read would wait for those bytes.
std::optional<HttpResponse> HttpConnection::Request(const std::string& method, const std::string& target) {
    if (!SendRaw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    return ReadResponse(method == "HEAD");
}

bool HttpConnection::ClosedByPeerWithin(double seconds) {
    if (!fd_) return false;
    pollfd watch{fd_.Get(), POLLIN, 0};
    // Fractions of a second count down to a millisecond: 0.25 waits 250 ms. A timeout gives false.
    if (::poll(&watch, 1, int(seconds * 1000)) <= 0) return false;
    char byte;
    // poll wakes for data as well as for a close, so one byte is asked for: 0 means the end of the
    // stream, a negative result an error such as a reset, and 1 that the server sent something.
    return ::recv(fd_.Get(), &byte, 1, 0) <= 0;
}

bool HttpConnection::ReadableNow() {
    if (!fd_) return false;
    pollfd watch{fd_.Get(), POLLIN, 0};
    // Bytes already moved into pending_ no longer show on the socket, so the buffer counts as
    // readable too. A poll timeout of 0 returns at once.
    return !pending_.empty() || ::poll(&watch, 1, 0) > 0;
}

std::optional<HttpResponse> Fetch(std::uint16_t port, const std::string& target, const std::string& method) {
    HttpConnection connection(port);
    return connection.Request(method, target);
}

std::string FormEncode(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so the shift gives a table index of 0
    // to 15: 0xE2 becomes "%E2".
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

// Decodes a PNG file with libpng's simplified API into pixels of format (PNG_FORMAT_GRAY or _RGBA);
// false when it is not one.
bool ReadPng(const std::string& png, png_uint_32 format, int& width, int& height, std::vector<std::uint8_t>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    // Must follow the begin call, which fills in the file's own format, and precede the resize,
    // whose size depends on it: 10x10 pixels take 100 bytes in grey and 400 in RGBA.
    image.format = format;
    width = int(image.width);
    height = int(image.height);
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

std::optional<GreyImage> DecodePng(const std::string& png) {
    // The 8-byte signature and the whole IHDR chunk make 33 bytes, so the reads at 24 and 25 stay
    // inside the file. The depth and colour type come from there because the decoded pixels are
    // 8-bit whatever the file holds.
    if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
    GreyImage grey;
    if (!ReadPng(png, PNG_FORMAT_GRAY, grey.Width, grey.Height, grey.Pixels)) return std::nullopt;
    grey.BitDepth = static_cast<unsigned char>(png[24]);
    grey.ColorType = static_cast<unsigned char>(png[25]);
    return grey;
}

// x and y must lie inside the picture. In one 10 pixels wide, (3, 2) starts at byte (2 * 10 + 3) *
// 4 = 92.
std::array<std::uint8_t, 4> RgbaImage::At(int x, int y) const {
    const std::size_t at = (std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 4;
    return {Pixels[at], Pixels[at + 1], Pixels[at + 2], Pixels[at + 3]};
}

GreyImage RgbaImage::Grey() const {
    GreyImage grey;
    grey.Width = Width;
    grey.Height = Height;
    grey.BitDepth = 8;
    grey.Pixels.resize(std::size_t(Width) * std::size_t(Height));
    for (std::size_t i = 0; i < grey.Pixels.size(); ++i) {
        const std::uint8_t* p = &Pixels[i * 4];
        // The weights add up to 1000, so white stays 255. Pure red gives 76; at alpha 128 the next
        // line blends it with white to (76 * 128 + 255 * 127) / 255 = 165. Alpha 0 gives 255
        // whatever the colour.
        const int luma = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
        grey.Pixels[i] = std::uint8_t((luma * p[3] + 255 * (255 - p[3])) / 255);
    }
    return grey;
}

std::optional<RgbaImage> DecodePngRgba(const std::string& png) {
    RgbaImage rgba;
    if (!ReadPng(png, PNG_FORMAT_RGBA, rgba.Width, rgba.Height, rgba.Pixels)) return std::nullopt;
    return rgba;
}

namespace {

// Borrows the file's bytes, which must outlive the giflib handle reading them; offset marks how
// far it has read and stays at or below their size.
struct GifSource {
    const std::string* bytes;
    std::size_t offset = 0;
};

// Near the end it hands over what is left, and then 0. giflib takes a count below the one it asked
// for as a read error, so a truncated file fails to decode.
int ReadGifBytes(GifFileType* gif, GifByteType* into, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t count = std::min(std::size_t(length), source->bytes->size() - source->offset);
    std::memcpy(into, source->bytes->data() + source->offset, count);
    source->offset += count;
    return int(count);
}

// Fits DGifCloseFile, which also takes an error pointer, to the one-argument function the handle
// is given.
void CloseGifReader(GifFileType* gif) noexcept {
    DGifCloseFile(gif, nullptr);
}

}  // namespace

std::optional<RgbaImage> DecodeGif(const std::string& bytes) {
    GifSource source{&bytes};
    int error = 0;
    const tilemint::base::CHandle<GifFileType*, CloseGifReader> handle(DGifOpen(&source, ReadGifBytes, &error));
    if (!handle || DGifSlurp(handle.Get()) != GIF_OK || handle.Get()->ImageCount < 1) return std::nullopt;
    GifFileType* gif = handle.Get();
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own colour table takes precedence over the file's shared one; a file with neither
    // is refused below.
    const ColorMapObject* map = frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    // RasterBits is laid out by the frame's size but is walked below by the screen's, so the two
    // must match.
    if (map == nullptr || frame.ImageDesc.Left != 0 || frame.ImageDesc.Top != 0 ||
        frame.ImageDesc.Width != gif->SWidth || frame.ImageDesc.Height != gif->SHeight)
        return std::nullopt;
    GraphicsControlBlock control{};
    // Stays in force when the frame has no graphics control block. No pixel index equals this
    // value, so such a frame comes out opaque.
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, 0, &control);
    RgbaImage rgba;
    rgba.Width = gif->SWidth;
    rgba.Height = gif->SHeight;
    rgba.Pixels.reserve(std::size_t(rgba.Width) * std::size_t(rgba.Height) * 4);
    for (int i = 0; i < rgba.Width * rgba.Height; ++i) {
        const int index = frame.RasterBits[i];
        // An index can exceed a short table: with 4 colours, 5 would read past its end.
        if (index >= map->ColorCount) return std::nullopt;
        const GifColorType colour = map->Colors[index];
        rgba.Pixels.insert(rgba.Pixels.end(), {colour.Red, colour.Green, colour.Blue,
                                               std::uint8_t(index == control.TransparentColor ? 0 : 255)});
    }
    return rgba;
}

std::optional<RgbaImage> RasteriseSvg(const std::string& svg) {
    // A writable array, because mkdtemp puts the unique name in place of the X's.
    char directory[] = "/tmp/chartd-svg-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return std::nullopt;
    }
    const std::filesystem::path in = std::filesystem::path(directory) / "in.svg";
    const std::filesystem::path out = std::filesystem::path(directory) / "out.png";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the command reads it.
    std::ofstream(in, std::ios::binary) << svg;
    const std::string command = "rsvg-convert -f png -o '" + out.string() + "' '" + in.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream file(out, std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The PNG is in memory by now, and removal comes before the status check so that a failed
    // conversion leaves no directory behind.
    std::filesystem::remove_all(directory);
    if (status != 0) {
        ADD_FAILURE() << command << " exited with " << status;
        return std::nullopt;
    }
    return DecodePngRgba(png);
}

std::vector<std::string> ReadQrCodes(const GreyImage& image, ZbarRead read) {
    const tilemint::base::CHandle<zbar::zbar_image_scanner_t*, zbar::zbar_image_scanner_destroy> scanner(
        zbar::zbar_image_scanner_create());
    // Switches every symbology off before the next call enables QR alone; in the other order this
    // call would undo it.
    zbar::zbar_image_scanner_set_config(scanner.Get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.Get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner.Get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY,
                                        read == ZbarRead::Bytes ? 1 : 0);
    const tilemint::base::CHandle<zbar::zbar_image_t*, zbar::zbar_image_destroy> picture(zbar::zbar_image_create());
    zbar::zbar_image_set_format(picture.Get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(picture.Get(), unsigned(image.Width), unsigned(image.Height));
    // With no cleanup handler zbar borrows the pixels, so the image must live until the scan is
    // done. Y800 is one grey byte per pixel, the layout of GreyImage.
    zbar::zbar_image_set_data(picture.Get(), image.Pixels.data(), image.Pixels.size(), nullptr);
    std::vector<std::string> found;
    // 0 means no code and a negative result an error; both give an empty list.
    if (zbar::zbar_scan_image(scanner.Get(), picture.Get()) <= 0) return found;
    // The symbols belong to the picture, so each payload is copied out, by length because raw
    // bytes may include zeros.
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(picture.Get()); symbol != nullptr;
         symbol = zbar::zbar_symbol_next(symbol))
        found.emplace_back(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    return found;
}

}  // namespace chartd_test
