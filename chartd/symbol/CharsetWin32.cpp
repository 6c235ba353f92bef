// ConvertCharset on Windows, which has no iconv: UTF-8 read here, Latin-1 written here, Shift_JIS through
// Windows' code page 932 made to give the bytes glibc's SHIFT_JIS gives on Linux (JIS X 0208 and its
// half-width katakana, without code page 932's extensions), and refused with the same words.
#include "chartd/symbol/Charset.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <windows.h>

namespace tilemint::chartd {
namespace {

// glibc's texts for EILSEQ and EINVAL, which the Linux build's refusals end in.
constexpr const char* BadCharacter = "Invalid or incomplete multibyte or wide character";
constexpr const char* CutShort = "Invalid argument";

// The system's own text for a Win32 error code.
std::string SystemText(DWORD code) {
    char* text = nullptr;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string said = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) said.pop_back();
    return said;
}

// The next character of utf8 from at, as glibc's UTF-8 decoder reads it (no overlong forms, surrogates
// or code points past U+10FFFF): its code point and length, or a length of 0 for a bad sequence and -1
// for one the text ends inside.
struct Decoded {
    char32_t Point;
    int Length;
};
Decoded Next(std::string_view utf8, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    int length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, point = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, point = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, point = lead & 0x07, least = 0x10000;
    else
        return {0, 0};
    for (int i = 1; i < length; ++i) {
        if (at + i >= utf8.size()) return {0, -1};
        if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
    return {point, length};
}

// Where glibc's SHIFT_JIS and code page 932 differ: the characters glibc maps to bytes that code page 932
// gives other characters, as those characters (or as the byte itself, where code page 932 has no other);
// and the characters only code page 932 has.
struct Mapped {
    char32_t From;
    char32_t To;
};
constexpr std::array<Mapped, 8> GlibcOnly = {{{0x00A5, 0x5C},
                                              {0x203E, 0x7E},
                                              {0x301C, 0xFF5E},
                                              {0x2212, 0xFF0D},
                                              {0x2016, 0x2225},
                                              {0x00A2, 0xFFE0},
                                              {0x00A3, 0xFFE1},
                                              {0x00AC, 0xFFE2}}};
constexpr std::array<char32_t, 4> CodePageOnly = {0xFF5E, 0xFF0D, 0x2225, 0x2014};

// point in Shift_JIS appended to out; false when glibc's SHIFT_JIS has no such character.
bool AppendShiftJis(char32_t point, std::string& out) {
    for (const char32_t only : CodePageOnly)
        if (point == only) return false;
    for (const Mapped& mapped : GlibcOnly)
        if (point == mapped.From) point = mapped.To;
    if (point < 0x80) {
        out += static_cast<char>(point);
        return true;
    }
    if (point > 0xFFFF) return false;
    const wchar_t wide = static_cast<wchar_t>(point);
    char bytes[2];
    BOOL defaulted = FALSE;
    const int written =
        ::WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, &wide, 1, bytes, sizeof bytes, nullptr, &defaulted);
    if (written == 0) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_UNICODE_TRANSLATION) return false;
        throw std::runtime_error("WideCharToMultiByte to code page 932 failed: " + SystemText(code));
    }
    if (defaulted) return false;
    // Code page 932's own rows: NEC's row 13, the user-defined rows and IBM's extensions.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (written == 2 && (lead == 0x87 || lead == 0xED || lead == 0xEE || lead >= 0xF0)) return false;
    out.append(bytes, static_cast<std::size_t>(written));
    return true;
}

}  // namespace

OrRefusal<std::string> ConvertCharset(std::string_view utf8, Charset charset) {
    if (charset == Charset::Utf8) return {std::string(utf8), {}};
    const char* target = charset == Charset::Latin1 ? "ISO-8859-1" : "Shift_JIS";
    const auto refuse = [&](std::size_t at, const char* why) -> OrRefusal<std::string> {
        return {std::nullopt,
                {400,
                 std::string("the text cannot be converted to ") + target + " (choe) at byte " + std::to_string(at) +
                     ": " + why,
                 "chl"}};
    };
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const Decoded next = Next(utf8, at);
        if (next.Length == 0) return refuse(at, BadCharacter);
        if (next.Length < 0) return refuse(at, CutShort);
        const bool converted = charset == Charset::Latin1
                                   ? (next.Point <= 0xFF && (out += static_cast<char>(next.Point), true))
                                   : AppendShiftJis(next.Point, out);
        if (!converted) return refuse(at, BadCharacter);
        at += static_cast<std::size_t>(next.Length);
    }
    return {std::move(out), {}};
}

}  // namespace tilemint::chartd
