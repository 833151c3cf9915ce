#include <gtest/gtest.h>

#include <QColorSpace>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "app/pipeline/PipelineController.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

using Controller = PipelineController;

std::int64_t binOf(const Controller::Histogram& histogram, int channel, float height = 1.0f) {
    const auto& bins = histogram.channels[static_cast<std::size_t>(channel)];
    for (std::size_t i = 0; i < bins.size(); ++i)
        if (bins[i] == height) return static_cast<std::int64_t>(i);
    return -1;
}

}  // namespace

TEST(ProxyStatistics, ClippingThresholdsFollowSixteenBitLevels) {
    struct Case {
        float r, g, b;
        bool black, white;
    };
    const Case cases[] = {
        {0, 0, 7.6e-6f, true, false},
        {0, 0, 7.7e-6f, false, false},
        {0.2f, 0.99999237f, 0.3f, false, true},
        {0.2f, 0.99999f, 0.3f, false, false},
        {std::nanf(""), 0, 0, true, false},
        {0, std::numeric_limits<float>::infinity(), 0, false, true},
    };
    for (const auto& c : cases) {
        const auto stats = Controller::proxyStatistics({c.r, c.g, c.b});
        EXPECT_EQ(stats.black, c.black ? 1.0 : 0.0) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(stats.white, c.white ? 1.0 : 0.0) << c.r << " " << c.g << " " << c.b;
    }
}

TEST(ProxyStatistics, ValuesFallIntoTheirBinsAndEveryChannelCountsEachPixel) {
    const float inf = std::numeric_limits<float>::infinity();
    // One pixel per row: red holds the probed value, green and blue stay 0.
    const std::vector<std::pair<float, std::int64_t>> probes = {
        {1.0f, 127}, {0.5f, 64}, {-0.3f, 0}, {std::nanf(""), 0}, {inf, 127}, {-inf, 0}, {0.999f, 127}, {0.25f, 32}};
    for (const auto& [value, bin] : probes) {
        const auto stats = Controller::proxyStatistics({value, 0, 0});
        EXPECT_EQ(binOf(stats.histogram, 0), bin) << value;
    }
    std::vector<float> all;
    for (const auto& probe : probes) all.insert(all.end(), {probe.first, 0.4f, std::nanf("")});
    const auto stats = Controller::proxyStatistics(all);
    ASSERT_EQ(stats.histogram.channels.size(), 3u);
    // The tallest bin (green, all 8 pixels at 0.4) scales every height.
    for (int c = 0; c < 3; ++c) {
        const auto& bins = stats.histogram.channels[static_cast<std::size_t>(c)];
        ASSERT_EQ(bins.size(), 128u);
        EXPECT_FLOAT_EQ(std::accumulate(bins.begin(), bins.end(), 0.0f) * 8.0f, 8.0f) << c;
    }
    EXPECT_EQ(binOf(stats.histogram, 1), 51);
}

TEST(ProxyStatistics, FewerThanThreeValuesMeasureNothing) {
    const auto stats = Controller::proxyStatistics({0.5f, 0.5f});
    EXPECT_EQ(stats.black, 0);
    EXPECT_EQ(stats.white, 0);
    EXPECT_EQ(stats.histogram, Controller::Histogram::empty());
    EXPECT_TRUE(stats.histogram.channels.empty());
}

TEST(Histogram, HeightsAreScaledByTheTallestBinOfAllChannels) {
    EXPECT_EQ(Controller::Histogram({{0, 1}, {1, 0}, {0, 0}}).channels,
              (std::vector<std::vector<float>>{{0, 1}, {1, 0}, {0, 0}}));
    EXPECT_EQ(Controller::Histogram({{0, 0}, {0, 0}, {0, 0}}).channels,
              (std::vector<std::vector<float>>{{0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(Controller::Histogram({{2, 4}, {1, 0}, {0, 8}}).channels,
              (std::vector<std::vector<float>>{{0.25f, 0.5f}, {0.125f, 0}, {0, 1}}));
    EXPECT_TRUE(Controller::Histogram(std::vector<std::vector<std::int64_t>>{}).channels.empty());
}

TEST(MakeProxy, FactorFollowsTheViewport) {
    struct Case {
        std::int64_t width, height;
        std::optional<std::int64_t> viewport;
        std::int64_t factor;
    };
    // A 6000 × 4000 master scaled down 100 times keeps the factors (the long edge over the target).
    const Case cases[] = {{6000, 40, std::nullopt, 3}, {6000, 40, 1000, 6},  {6000, 40, 3008, 2},
                          {6000, 40, 5000, 2},         {1000, 800, std::nullopt, 1}, {1000, 800, 300, 1},
                          {10000, 1, std::nullopt, 1}};
    for (const auto& c : cases) {
        const PostStackPipeline::Layers layers(ImageBuffer(c.width, c.height), ImageBuffer(c.width, c.height),
                                               ImageBuffer(c.width, c.height));
        const auto proxy = Controller::makeProxy(layers, c.viewport);
        EXPECT_EQ(proxy.factor, c.factor) << c.width << "x" << c.height;
        EXPECT_EQ(proxy.base->width, c.width / c.factor);
        ASSERT_TRUE(proxy.stars);
        EXPECT_EQ(proxy.stars->height, c.height / c.factor);
    }
}

TEST(MakeProxy, ReducesByBlockMeansAndCarriesNoStarLayerWhenThereIsNone) {
    ImageBuffer base(4, 2);
    for (std::size_t i = 0; i < base.pixels.size(); ++i) base.pixels[i] = static_cast<float>(i % 6);
    const PostStackPipeline::Layers layers(base, std::nullopt, base);
    const auto proxy = Controller::makeProxy(layers, std::optional<std::int64_t>(1));
    EXPECT_EQ(proxy.factor, 1);
    EXPECT_FALSE(proxy.stars);
    const auto empty = Controller::makeProxy(PostStackPipeline::Layers(ImageBuffer(), std::nullopt, ImageBuffer()),
                                             std::nullopt);
    EXPECT_EQ(empty.factor, 1);
    EXPECT_EQ(empty.base->width, 0);
}

TEST(MakeProxy, SixThousandByFourThousandFactorsOnTheWholeMaster) {
    for (const auto& [viewport, factor] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
             {std::nullopt, 3}, {1000, 6}, {3008, 2}, {9000, 2}})
        EXPECT_EQ(Controller::proxyFactor(6000, 4000, viewport), factor);
}

TEST(QuickPreview, TheLongEdgeIsAtMost1024AndADarkMasterGivesNone) {
    ImageBuffer master(2100, 300);
    for (std::int64_t y = 0; y < master.height; ++y)
        for (std::int64_t x = 0; x < master.width; ++x)
            for (int c = 0; c < 3; ++c)
                master.pixels[master.index(x, y) + c] = 0.05f + 0.0001f * static_cast<float>((x * 7 + y * 13) % 97);
    const auto picture = Controller::quickPreview(master, DisplayColorSpace::sRGB);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 700);
    EXPECT_EQ(picture->height(), 100);
    EXPECT_EQ(picture->format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(picture->colorSpace(), QColorSpace(QColorSpace::SRgb));

    EXPECT_FALSE(Controller::quickPreview(ImageBuffer(300, 200), DisplayColorSpace::sRGB));
    EXPECT_FALSE(Controller::quickPreview(ImageBuffer(), DisplayColorSpace::sRGB));
    ImageBuffer thin(3000, 2);
    for (auto& v : thin.pixels) v = 0.3f;
    EXPECT_FALSE(Controller::quickPreview(thin, DisplayColorSpace::sRGB));
}

TEST(CropPixels, CutsTheRectangleAndRefusesOneOutsideThePicture) {
    // A 4 × 3 picture whose values name their pixel: 10 × y + x.
    std::vector<float> values;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(10 * y + x));
    const auto cut = Controller::cropPixels(values, 4, PixelRect{1, 1, 2, 2});
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, (std::vector<float>{11, 11, 11, 12, 12, 12, 21, 21, 21, 22, 22, 22}));
    EXPECT_EQ(Controller::cropPixels(values, 4, PixelRect{0, 0, 4, 3})->size(), values.size());
    for (const PixelRect& outside : {PixelRect{3, 0, 2, 1}, PixelRect{0, 2, 1, 2}, PixelRect{-1, 0, 1, 1},
                                     PixelRect{0, 0, 0, 1}, PixelRect{0, 0, 1, -1}})
        EXPECT_FALSE(Controller::cropPixels(values, 4, outside)) << outside.x << "," << outside.y;
    EXPECT_FALSE(Controller::cropPixels(values, 0, PixelRect{0, 0, 1, 1}));
}

TEST(Picture, SharesTheDisplayBytesAsPremultipliedArgb) {
    const auto display = DisplayImage::displayImage(std::vector<float>{1, 0, 0, 0, 0.5f, 1}, 2, 1, DisplayColorSpace::sRGB,
                                                    Parallelism::single);
    const QImage image = Controller::picture(display);
    ASSERT_EQ(image.width(), 2);
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(1, 0), qRgb(0, 128, 255));
}
