#include "platform/FontFamily.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tilemint;

namespace {

struct FamilyCase {
    std::string family;
    bool installed;
};

// DejaVu Sans comes with the run set (fonts-dejavu-core). The generic names are rules of the font
// configuration that map to it, not families of any font, and must not count as installed.
const FamilyCase FamilyCases[] = {
    {"DejaVu Sans", true},
    {"dejavusans", true},
    {"sans-serif", false},
    {"Sans Serif", false},
    {"Tilemint No Such Family", false},
    {"", false},
};

void ExpectAnswers() {
    for (const FamilyCase& c : FamilyCases)
        EXPECT_EQ(FontFamilyInstalled(c.family), c.installed) << '"' << c.family << '"';
}

TEST(FontFamily, IsInstalledOnlyWhenAFontHasThatFamily) {
    ExpectAnswers();
}

// The answer started early is the one for its own family only; a second early start is ignored.
TEST(FontFamily, AnEarlyCheckAnswersForItsFamilyAlone) {
    BeginFontFamilyCheck("Tilemint No Such Family");
    BeginFontFamilyCheck("DejaVu Sans");
    ExpectAnswers();
}

}  // namespace
