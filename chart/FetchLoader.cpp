#include "chart/Fetch.hpp"
#include "chart/FetchModule.hpp"
#include "chart/FetchModulePath.hpp"

#include "platform/Errors.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tilemint {
namespace {

struct LoadedModule {
    FetchUrlEntry Fetch = nullptr;
    std::string Failure;
};

// The installed module first, found from the program's own place, then the one in the build tree.
LoadedModule Load() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string failure;
    for (const std::filesystem::path& path :
         {program.parent_path() / InstalledFetchModule, std::filesystem::path(BuiltFetchModule)}) {
        if (path.is_relative()) continue;
        // Kept open for the life of the process; bound at once, so that no binding is left for the first download.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            if (const char* text = dlerror()) failure = text;
            continue;
        }
        auto prepare = reinterpret_cast<FetchPrepareEntry>(dlsym(handle, FetchPrepareSymbol));
        auto fetch = reinterpret_cast<FetchUrlEntry>(dlsym(handle, FetchUrlSymbol));
        if (prepare == nullptr || fetch == nullptr) {
            failure = path.string() + " lacks the download entry points";
            continue;
        }
        (void)prepare();  // a failure shows again, and is handled, in FetchUrl's own initialisation
        return {fetch, {}};
    }
    return {nullptr, failure};
}

const LoadedModule& Module() {
    static const LoadedModule module = Load();
    return module;
}

}  // namespace

void PreloadFetch() noexcept {
    (void)Module();
}

void FetchUrl(std::string_view address, Stream& stream, const FetchLimits& limits) {
    const LoadedModule& module = Module();
    if (module.Fetch == nullptr) throw Error("The download module could not be loaded: " + module.Failure);
    module.Fetch(address, stream, limits);
}

}  // namespace tilemint
