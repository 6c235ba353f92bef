#include "chart/FetchModulePath.hpp"
#include "chart/download/Fetch.hpp"
#include "chart/download/LibcurlModule.hpp"
#include "chart/download/LoopbackClient.hpp"

#include "platform/Errors.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tilemint {
namespace {

struct LoadedModule {
    FetchUrlEntry Fetch = nullptr;
    std::string Failure;
};

bool IsUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folderEnd == folder.end() && pathAt != path.end();
}

// The installed module first, found from the program's own place, then the one in the build tree. The build
// tree's absolute path is baked in, so it is tried only by a program that runs from there: an installed
// program must never load a module from a folder that may since have gone (a package's temporary build
// folder under /tmp), where any local user could put one.
LoadedModule Load() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // /proc/self/exe has its symbolic links resolved, so the build tree's path is resolved too.
    std::error_code treeError;
    const std::filesystem::path tree = std::filesystem::weakly_canonical(BuildTree, treeError);
    const bool inBuildTree = !error && !treeError && IsUnder(program, tree);
    std::string failure;
    for (const std::filesystem::path& path :
         {program.parent_path() / InstalledFetchModule, std::filesystem::path(inBuildTree ? BuiltFetchModule : "")}) {
        if (path.is_relative()) continue;
        // Kept open for the life of the process; bound at once, so that no binding is left for the first download.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            if (const char* text = dlerror()) failure = text;
            continue;
        }
        auto fetch = reinterpret_cast<FetchUrlEntry>(dlsym(handle, FetchUrlSymbol));
        if (fetch == nullptr) {
            failure = path.string() + " lacks the download entry point";
            continue;
        }
        return {fetch, {}};
    }
    return {nullptr, failure};
}

const LoadedModule& Module() {
    static const LoadedModule module = Load();
    return module;
}

}  // namespace

FetchOutcome FetchWithLibcurl(std::string_view address, Stream& stream, const FetchLimits& limits) {
    const LoadedModule& module = Module();
    if (module.Fetch == nullptr) throw Error("The download module could not be loaded: " + module.Failure);
    FetchOutcome outcome;
    module.Fetch(address, stream, limits, outcome);
    return outcome;
}

FetchOutcome FetchUrl(std::string_view address, Stream& stream, const FetchLimits& limits) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<LoopbackAddress> loopback = ParseLoopbackAddress(address);
    if (!loopback) return FetchWithLibcurl(address, stream, limits);
    LoopbackOutcome outcome = FetchLoopback(*loopback, stream, limits);
    if (!outcome.Next) return {std::move(outcome.Refusal)};
    const Handover& handover = *outcome.Next;
    // libcurl has what is left of the deadline and of the redirections.
    FetchLimits rest = limits;
    rest.MaxRedirects = handover.MaxRedirects;
    rest.TotalTimeout -=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (rest.TotalTimeout <= std::chrono::milliseconds::zero()) return {};
    return FetchWithLibcurl(handover.Address, stream, rest);
}

}  // namespace tilemint
