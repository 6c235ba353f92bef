/*
 * Converts text through iconv, one descriptor per call, held by a handle that closes it on every
 * return and throw. Bad input becomes a refusal; other iconv failures are thrown.
 */
#include "chartd/symbol/Charset.hpp"

#include "base/CHandle.hpp"
#include "base/ErrnoText.hpp"

#include <cerrno>
#include <stdexcept>

#include <iconv.h>

namespace tilemint::chartd {
namespace {

using base::ErrnoText;

void CloseIconv(iconv_t cd) noexcept {
    ::iconv_close(cd);
}
using IconvHandle = base::CHandle<iconv_t, CloseIconv>;

IconvHandle OpenIconv(const char* to, const char* from) {
    const iconv_t cd = ::iconv_open(to, from);
    // iconv_open signals failure with -1, not null, so this is tested before a handle owns the
    // value.
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to + ": " +
                                 ErrnoText(errno));
    return IconvHandle(cd);
}

}  // namespace

OrRefusal<std::string> ConvertCharset(std::string_view utf8, Charset charset) {
    if (charset == Charset::Utf8) return {std::string(utf8), {}};
    const IconvHandle cd = OpenIconv(charset == Charset::Latin1 ? "ISO-8859-1" : "SHIFT_JIS", "UTF-8");
    // A first guess, 36 bytes for a text of 10; the loop doubles it when iconv runs out of room.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    std::size_t done = 0;
    while (inLeft > 0) {
        // Worked out anew on each pass, because resize may move the buffer; in and inLeft carry on
        // where iconv stopped.
        char* outPtr = out.data() + done;
        std::size_t outLeft = out.size() - done;
        const std::size_t result = ::iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
        // Updated before the result is looked at: a call that ends in E2BIG may already have
        // written bytes that must be kept.
        done = out.size() - outLeft;
        if (result != std::size_t(-1)) break;
        const int code = errno;
        if (code == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        const char* target = charset == Charset::Latin1 ? "ISO-8859-1" : "Shift_JIS";
        // iconv stops at the start of the sequence it rejects, so 5 bytes with 2 left reports byte
        // 3, counted from 0 in the UTF-8 text.
        if (code == EILSEQ || code == EINVAL)
            return {std::nullopt,
                    {400,
                     std::string("the text cannot be converted to ") + target + " (choe) at byte " +
                         std::to_string(utf8.size() - inLeft) + ": " + ErrnoText(code),
                     "chl"}};
        throw std::runtime_error(std::string("iconv to ") + target + " failed: " + ErrnoText(code));
    }
    out.resize(done);
    return {std::move(out), {}};
}

}  // namespace tilemint::chartd
