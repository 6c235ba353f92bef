// Where a picture is drawn, by its symbol's modules and its pixels: small codes on the I/O thread at
// any size in PNG, large codes and large GIFs on the pool.
#include "chartd/service/RenderPlace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tilemint::chartd;

TEST(ChartdRenderPlace, PlacesByModulesAndPixels) {
    struct Case {
        ChartFormat Format;
        int Modules, Width, Height;
        RenderPlace Place;
    };
    constexpr RenderPlace Io = RenderPlace::IoThread, Pool = RenderPlace::Pool;
    const Case cases[] = {
        {ChartFormat::Png, 21, 300, 300, Io},    // the sample
        {ChartFormat::Png, 21, 1000, 1000, Io},  // the sample at the largest size
        {ChartFormat::Png, 61, 400, 400, Io},    // the largest answered on the I/O thread before
        {ChartFormat::Png, 61, 1000, 1000, Pool}, {ChartFormat::Png, 53, 1000, 1000, Io},
        {ChartFormat::Png, 105, 300, 300, Pool},  {ChartFormat::Png, 61, 600, 600, Io},
        {ChartFormat::Png, 149, 300, 300, Pool},                                            // 2000 bytes
        {ChartFormat::Png, 177, 177, 177, Pool},  {ChartFormat::Png, 178, 178, 178, Pool},  // past the largest symbol
        {ChartFormat::Gif, 21, 50, 50, Io},       {ChartFormat::Gif, 21, 300, 300, Pool},   // every pixel is compressed
        {ChartFormat::Svg, 21, 1000, 1000, Io},   {ChartFormat::Svg, 61, 100, 100, Pool},
        {ChartFormat::Json, 61, 1000, 1000, Io},  {ChartFormat::Json, 101, 1000, 1000, Pool},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaceRender(c.Format, c.Modules, c.Width, c.Height), c.Place)
            << int(c.Format) << " " << c.Modules << " modules " << c.Width << "x" << c.Height;
}

TEST(ChartdRenderPlace, EstimatesModulesByByteCapacity) {
    struct Case {
        std::size_t Bytes;
        EcLevel Level;
        int Modules;
    };
    const Case cases[] = {
        {0, EcLevel::L, 21},     {17, EcLevel::L, 21},    {18, EcLevel::L, 25},    {7, EcLevel::H, 21},
        {8, EcLevel::H, 25},     {2000, EcLevel::L, 149}, {2953, EcLevel::L, 177}, {2954, EcLevel::L, 178},
        {1273, EcLevel::H, 177}, {1274, EcLevel::H, 178},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModulesForBytes(c.Bytes, c.Level), c.Modules) << c.Bytes << " bytes at " << LevelLetter(c.Level);
}

}  // namespace
