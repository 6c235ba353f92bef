#pragma once
// CHandle: the one owner of a C library's handle, released by that library's own function.

#include <utility>

namespace tilemint::base {

// Owns one Handle (a pointer, a descriptor or a small struct of them) and calls Release(handle) once when
// it goes, unless the handle equals Invalid (a handle never to release: nullptr, or -1 for a descriptor).
// Move-only. Release must not throw. Example:
//   using QrCodeHandle = CHandle<QRcode*, QRcode_free>;
template <typename Handle, auto Release, Handle Invalid = Handle{}>
class CHandle {
public:
    CHandle() noexcept = default;
    // Takes ownership of handle, which may be Invalid.
    explicit CHandle(Handle handle) noexcept : handle_(handle) {}
    ~CHandle() { Reset(); }
    CHandle(CHandle&& other) noexcept : handle_(std::exchange(other.handle_, Invalid)) {}
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.handle_, Invalid));
        return *this;
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    Handle Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return !(handle_ == Invalid); }
    // Gives the handle up without releasing it: the caller owns it now, and this holds Invalid.
    Handle Detach() noexcept { return std::exchange(handle_, Invalid); }
    // Releases the handle held, if any, and takes handle in its place.
    void Reset(Handle handle = Invalid) noexcept {
        const Handle old = std::exchange(handle_, handle);
        if (!(old == Invalid)) Release(old);
    }

private:
    Handle handle_ = Invalid;
};

}  // namespace tilemint::base
