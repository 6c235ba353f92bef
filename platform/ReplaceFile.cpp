#include "platform/ReplaceFile.hpp"

#include "base/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

namespace tilemint {
namespace {

// Attempts at a free name for the new file before giving up.
constexpr int NameAttempts = 16;

std::error_code LastError() {
    return {errno, std::system_category()};
}

// ".tilemint-" and 12 random hexadecimal digits, ".part": hidden, and short enough for any folder name limit.
std::string TemporaryName() {
    std::uint8_t random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Only the name's uniqueness rests on it, and O_EXCL keeps a clash harmless: the time will do.
        const auto now = static_cast<std::uint64_t>(::time(nullptr)) ^ static_cast<std::uint64_t>(::getpid()) << 20;
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<std::uint8_t>(now >> (8 * i));
    }
    char name[32];
    std::snprintf(name, sizeof name, ".tilemint-%02x%02x%02x%02x%02x%02x.part", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    return name;
}

std::error_code WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::error_code ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) noexcept {
    try {
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        std::filesystem::path temporary;
        base::FileDescriptor file;
        for (int attempt = 0; attempt < NameAttempts && !file; ++attempt) {
            temporary = folder / TemporaryName();
            file.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!file && errno != EEXIST) return LastError();
        }
        if (!file) return LastError();

        std::error_code failure = WriteAll(file.Get(), bytes);
        // Flushed before the rename, so that a crash cannot leave Path naming a file whose data never reached the disk.
        if (!failure && ::fsync(file.Get()) != 0) failure = LastError();
        // close reports a write-back failure (NFS, a full quota) that write and fsync may not have.
        if (!failure && ::close(file.Detach()) != 0) failure = LastError();
        if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = LastError();
        if (failure) {
            file.Reset();
            ::unlink(temporary.c_str());
            return failure;
        }
        // The rename itself reaches the disk with the folder's own flush; a folder that cannot be flushed
        // (some file systems refuse it) still holds the whole new file, so that is no failure of the write.
        if (base::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
            (void)::fsync(dir.Get());
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

}  // namespace tilemint
