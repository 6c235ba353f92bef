/*
 * Runs a download as a straight line of blocking WinInet calls: a session, a request made from it,
 * then reads that pass through one heap buffer into the caller's Stream. Each handle has an owner
 * that closes it on every way out, an exception from the stream included. A failed call becomes
 * text naming the call and its error code, and that text is the outcome.
 */
#include "platform/win32/WinInet.hpp"

#include "base/CHandle.hpp"

#include <windows.h>
#include <wininet.h>

#include <memory>
#include <string>

namespace tilemint::win32 {
namespace {

void CloseInternetHandle(HINTERNET handle) noexcept {
    InternetCloseHandle(handle);
}
using InternetHandle = base::CHandle<HINTERNET, CloseInternetHandle>;

void FreeLocal(wchar_t* text) noexcept {
    LocalFree(text);
}
using LocalText = base::CHandle<wchar_t*, FreeLocal>;

// Call it straight after the call that failed: the code is the thread's last error, which a later
// Windows call may overwrite.
std::wstring Failed(const wchar_t* call) {
    return std::wstring(call) + L" failed: " + WinInetErrorText(GetLastError());
}

}  // namespace

std::wstring WinInetErrorText(unsigned long code) {
    std::wstring text = L"error " + std::to_wstring(code);
    // Code 12029 is looked up in wininet.dll's own messages and code 5 in the system's; a null
    // module handle also falls back to the system's.
    const bool wininet = code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST;
    const HMODULE module = wininet ? GetModuleHandleW(L"wininet.dll") : nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const LocalText owned(buffer);
    if (length == 0 || buffer == nullptr) return text;
    std::wstring message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    if (!message.empty()) text += L": " + message;
    return text;
}

std::wstring UrlHost(std::wstring_view address) {
    const std::wstring url(address);
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1;  // asks for the host's place within the address
    if (!InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || parts.lpszHostName == nullptr)
        return {};
    // lpszHostName points into url and is not terminated there, so the host is copied by its
    // length while url is alive.
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
    return host;
}

WinInetOutcome DownloadWithWinInet(std::wstring_view address, Stream& stream, WinInetRoute route) {
    const DWORD access = route == WinInetRoute::Direct ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG;
    const InternetHandle session(InternetOpenW(L"", access, nullptr, nullptr, 0));
    if (!session) return {Failed(L"InternetOpenW")};
    stream.SetPosition(0);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(WinInetReadBufferSize);
    const std::wstring url(address);
    // Declared after session, so it is destroyed first: the request closes before the session it
    // came from.
    const InternetHandle request(InternetOpenUrlW(session.Get(), url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0));
    if (!request) return {Failed(L"InternetOpenUrlW")};
    for (;;) {
        DWORD count = 0;
        if (!InternetReadFile(request.Get(), buffer.get(), static_cast<DWORD>(WinInetReadBufferSize), &count))
            return {Failed(L"InternetReadFile")};
        // A successful read of zero bytes is WinInet's end of the body.
        if (count == 0) return {};
        stream.Write(buffer.get(), count);
    }
}

}  // namespace tilemint::win32
