#pragma once
// Writing a whole file so that a failure never leaves part of it behind.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace tilemint {

// Writes bytes to path (a file in an existing folder) through a new file in that folder, flushed to disk
// and then renamed over path: path then holds all of bytes, or, on failure, what it held before (or
// nothing, if it did not exist), and nothing is left of the new file. A new path gets the permissions of
// any new file, 0666 less the umask; an existing one is replaced, not written through a symbolic link.
// Returns an empty code on success, else the system's reason for the step that failed (EACCES for a folder
// not writable, ENOENT for one that has gone, ENOSPC for a full disk, EISDIR when path is a folder, ...),
// which std::error_code::message turns into the system's own text. Throws nothing.
std::error_code ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tilemint
