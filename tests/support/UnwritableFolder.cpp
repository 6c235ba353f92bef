/*
 * Makes a folder refuse new files even to root: the constructor sets mode 0555 and then clears
 * CAP_DAC_OVERRIDE from the calling thread's effective set, and the destructor undoes both. Since
 * a capability set belongs to one thread, destroy the object on the thread that built it.
 */
#include "UnwritableFolder.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tilemint::test {
namespace {

// The C library offers no wrapper without libcap; the two calls are the kernel's own.
bool SetOverride(bool on, bool& wasOn) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << CAP_DAC_OVERRIDE;
    wasOn = (data[0].effective & bit) != 0;
    // Only the effective bit changes. The permitted set is passed back as it was read, which is
    // what lets the destructor raise the bit again.
    data[0].effective = on ? (data[0].effective | bit) : (data[0].effective & ~bit);
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::permissions(folder_, std::filesystem::perms(0555));
    bool wasOn = false;
    if (!SetOverride(false, wasOn)) {
        std::filesystem::permissions(folder_, std::filesystem::perms(0755));
        throw std::runtime_error("cannot drop CAP_DAC_OVERRIDE: " + std::string(std::strerror(errno)));
    }
    capabilityDropped_ = wasOn;
}

UnwritableFolder::~UnwritableFolder() {
    bool wasOn = false;
    if (capabilityDropped_) (void)SetOverride(true, wasOn);
    std::error_code ignored;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755), ignored);
}

}  // namespace tilemint::test
