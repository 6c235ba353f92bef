/*
 * Answers whether a family is installed by listing matching fonts through fontconfig, either on
 * the caller's thread or ahead of time on a background one. The two public functions share one
 * mutex-guarded record of the early check, holding its family and a future for the result. A query
 * for that same family waits on the future; other queries ask fontconfig themselves.
 */
#include "platform/FontFamily.hpp"

#include "base/CHandle.hpp"

#include <fontconfig/fontconfig.h>

#include <future>
#include <mutex>
#include <optional>
#include <system_error>

namespace tilemint {

namespace {

using Pattern = base::CHandle<FcPattern*, FcPatternDestroy>;
using ObjectSet = base::CHandle<FcObjectSet*, FcObjectSetDestroy>;
using FontSet = base::CHandle<FcFontSet*, FcFontSetDestroy>;

bool AskFontconfig(const std::string& family) noexcept {
    // A list, not a match: matching applies the configuration's substitutions and always finds some font.
    const Pattern pattern(FcPatternCreate());
    const ObjectSet properties(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !properties ||
        FcPatternAddString(pattern.Get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str())) == FcFalse)
        return false;
    const FontSet fonts(FcFontList(nullptr, pattern.Get(), properties.Get()));
    return fonts && fonts.Get()->nfont > 0;
}

struct EarlyCheck {
    std::mutex lock;
    std::string family;
    std::optional<std::shared_future<bool>> answer;
};

EarlyCheck& Early() {
    static EarlyCheck check;
    return check;
}

}  // namespace

bool FontFamilyInstalled(const std::string& family) {
    std::optional<std::shared_future<bool>> early;
    {
        // The lock covers only the copy of the future. Waiting happens after its release, so a
        // slow check doesn't hold up other callers at the mutex.
        EarlyCheck& check = Early();
        const std::lock_guard hold(check.lock);
        if (check.family == family) early = check.answer;
    }
    return early ? early->get() : AskFontconfig(family);
}

void BeginFontFamilyCheck(const std::string& family) {
    EarlyCheck& check = Early();
    const std::lock_guard hold(check.lock);
    // The first check started wins; a later call for another family changes nothing, and that
    // family is asked directly.
    if (check.answer) return;
    try {
        check.answer = std::async(std::launch::async, AskFontconfig, family).share();
        check.family = family;
    } catch (const std::system_error&) {}  // no thread: FontFamilyInstalled asks on the caller's own
}

}  // namespace tilemint
