/*
 * Finds the locale name the environment gives the character type, asks the C library whether it is
 * UTF-8, and otherwise rewrites the variables to name one that is. Only the environment changes,
 * so the call must come before whatever reads it.
 */
#include "app/CharacterType.hpp"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

#include <langinfo.h>
#include <locale.h>

namespace tilemint {
namespace {

// The categories LC_ALL overrides, besides LC_CTYPE; glibc's own ones too.
constexpr const char* OtherCategories[] = {"LC_COLLATE",   "LC_MESSAGES",    "LC_MONETARY",      "LC_NUMERIC",
                                           "LC_TIME",      "LC_PAPER",       "LC_NAME",          "LC_ADDRESS",
                                           "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the next one in line decides.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Whether the system has locale name for the character type, and it is UTF-8.
bool IsUtf8Locale(const std::string& name) {
    const locale_t probe = ::newlocale(LC_CTYPE_MASK, name.c_str(), locale_t(0));
    if (probe == locale_t(0)) return false;
    const std::string_view codeset = ::nl_langinfo_l(CODESET, probe);
    // Compared before the locale is freed, because the codeset text may belong to it.
    const bool utf8 = codeset == "UTF-8";
    ::freelocale(probe);
    return utf8;
}

}  // namespace

void UseUtf8CharacterType() noexcept {
    try {
        const char* all = Variable("LC_ALL");
        const char* ctype = all != nullptr ? all : Variable("LC_CTYPE");
        if (ctype == nullptr) ctype = Variable("LANG");
        // A copy, since changing the environment below may invalidate getenv's pointers.
        const std::string current = ctype != nullptr ? ctype : "C";
        if (IsUtf8Locale(current)) return;
        // Without a dot or @ the whole name is kept: "de_DE" gives "de_DE.UTF-8".
        std::string utf8 = current.substr(0, current.find_first_of(".@")) + ".UTF-8";
        if (utf8 == "POSIX.UTF-8" || !IsUtf8Locale(utf8)) utf8 = "C.UTF-8";
        if (!IsUtf8Locale(utf8)) return;
        if (all != nullptr) {
            // Once LC_ALL is gone, these would otherwise take precedence over LANG.
            for (const char* category : OtherCategories) ::unsetenv(category);
            ::setenv("LANG", current.c_str(), 1);
            ::unsetenv("LC_ALL");
        }
        ::setenv("LC_CTYPE", utf8.c_str(), 1);
    } catch (...) {  // out of memory: the locale stays as it was
    }
}

}  // namespace tilemint
