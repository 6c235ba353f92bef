#pragma once
// Whether a font family is installed, asked of the system's font configuration (fontconfig) directly.

#include <string>

namespace tilemint {

// True when at least one installed font has family (UTF-8) among its family names, compared as fontconfig
// compares them (case and blanks ignored). A family that the configuration only maps to another one, as
// it maps "Tahoma" to a free font, does not count. False as well when fontconfig cannot load its
// configuration or runs out of memory. The first call in a process loads that configuration (a few
// milliseconds); if BeginFontFamilyCheck(family) ran before, this waits for its answer instead.
bool FontFamilyInstalled(const std::string& family);

// Starts FontFamilyInstalled(family) on a thread of its own and returns at once, so that the font
// configuration loads while the caller goes on with other work. Call it once, early, before anything
// else uses fonts. If no thread can be started, the later call simply asks itself.
void BeginFontFamilyCheck(const std::string& family);

}  // namespace tilemint
