#pragma once
// A folder the calling thread cannot write in, also when the tests run as root.

#include <filesystem>

namespace tilemint::test {

// Makes Folder (an existing folder) read-only (0555) and, for as long as this lives, takes from the calling
// thread the capabilities that let root write anywhere (CAP_DAC_OVERRIDE), so that creating a file there
// fails with EACCES; both are given back when it goes. Capabilities belong to a thread: other threads keep
// theirs. Throws std::runtime_error when the mode or the capabilities cannot be changed.
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path folder);
    ~UnwritableFolder();
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

private:
    std::filesystem::path folder_;
    bool capabilityDropped_ = false;
};

}  // namespace tilemint::test
