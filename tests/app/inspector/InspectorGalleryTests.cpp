/*
 * Renders a Stretch card with a histogram and two slider rows in the dark and light palettes,
 * saves a screenshot of each, then checks field texts, tones and single pixels. The controls are
 * bound to local doubles, so the expected pixel positions follow from the values set at the start
 * of each pass. The pixel checks read one grab of the histogram and depend on the synthetic curves
 * staying low, which keeps the sampled upper rows free of them.
 */
#include <QImage>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/kit/LegibleText.hpp"
#include "app/kit/PanelCards.hpp"
#include "app/inspector/StretchHistogram.hpp"
#include "app/kit/Panel.hpp"
#include "app/kit/SliderRow.hpp"
#include "tests/app/inspector/InspectorTestSupport.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

/// Three channels of 128 bins: smooth humps low enough to leave the top third clear.
PipelineController::Histogram syntheticHistogram() {
    PipelineController::Histogram histogram;
    const double centres[] = {30, 36, 42};
    for (double centre : centres) {
        std::vector<float> bins(128);
        for (int j = 0; j < 128; ++j) {
            const double d = (j - centre) / 14.0;
            // Peaks at 0.36 on the centre bin and falls to 0.36/e, about 0.13, fourteen bins to
            // either side.
            bins[static_cast<std::size_t>(j)] = static_cast<float>(0.36 * std::exp(-d * d));
        }
        histogram.channels.push_back(std::move(bins));
    }
    return histogram;
}

TEST(InspectorGallery, StretchCardWithSlidersAndHistogram) {
    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Declared before the window, so the bound values outlive it and its child widgets. The
        // histogram has its own black level, 0.10, apart from the slider's 0.20.
        double contrast = 1.0;
        double black = 0.20;
        double histogramBlack = 0.10;
        double sky = 0.25;
        QWidget window;
        window.setPalette(testing::inspectorPalette(dark));
        window.setAutoFillBackground(true);
        window.setFixedWidth(320);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 18, 20, 24);
        auto* card = new PanelCard(QStringLiteral("Stretch"), true);
        auto* histogram = new HistogramView(syntheticHistogram(), Binding<double>::to(sky), {0.05, 0.45},
                                            Binding<double>::to(histogramBlack), 0.0002);
        card->addRow(histogram);
        auto* contrastRow = new SliderRow(ParameterDescriptor::contrast(), Binding<double>::to(contrast));
        card->addRow(contrastRow);
        auto* blackRow = new SliderRow(ParameterDescriptor::blackLevel(), Binding<double>::to(black));
        card->addRow(blackRow);
        layout->addWidget(card);
        window.show();
        testing::saveScreenshot(window, dark ? "inspector-gallery-dark" : "inspector-gallery-light");

        EXPECT_EQ(contrastRow->field()->text(), QStringLiteral("1.00"));
        // The field's tones, each as legible as text must be.
        EXPECT_EQ(contrastRow->field()->palette().color(QPalette::Text),
                  LegibleText::legible(Panel::secondary(window.palette()), window.palette()));
        EXPECT_EQ(blackRow->field()->text(), QStringLiteral("0.20"));
        EXPECT_EQ(blackRow->field()->palette().color(QPalette::Text),
                  LegibleText::legible(Panel::primary(window.palette()), window.palette()));

        const QImage image = histogram->grab().toImage();
        const int w = image.width();
        const int h = image.height();
        // Stops here on a mismatch, as the coordinates below assume one image pixel per widget
        // pixel; a grab at a display scale of 2 would be twice as high.
        ASSERT_EQ(h, HistogramView::viewHeight);
        auto lum = [&image](int x, int y) { return qGray(image.pixel(x, y)); };
        // The tick at 25 % of the width, in the clear upper part.
        const int tick = static_cast<int>(std::lround(0.25 * w));
        // The tick is placed on the full 0 to 1 axis: within the range 0.05 to 0.45, 0.25 would
        // fall at half the width instead.
        EXPECT_NE(image.pixel(tick, 8), image.pixel(tick + 6, 8));
        EXPECT_EQ(image.pixel(tick + 6, 8), image.pixel(tick + 12, 8));
        // The crushed band from 0 to 10 %: the same shade throughout, another beyond.
        const int band = static_cast<int>(0.10 * w);
        // Samples keep clear of the band's edge, so rounding cannot decide the result: with a
        // width of 250, band is 25 and the columns are 12, 23 and 28.
        EXPECT_EQ(image.pixel(band / 2, 12), image.pixel(band - 2, 12));
        EXPECT_NE(image.pixel(band / 2, 12), image.pixel(band + 3, 12));
        // The arrow's tip at 10 %: foreground-coloured just under the tip, not 5 px aside.
        const int tip = static_cast<int>(std::lround(0.10 * w));
        const int foreground = qGray(Panel::primary(window.palette()).rgb());
        // Comparing distances to the foreground grey lets one check serve both palettes.
        EXPECT_LT(std::abs(lum(tip, h - 2) - foreground), std::abs(lum(tip + 5, h - 2) - foreground));
        // The blue clipping triangle in the top-left corner.
        const QColor corner = image.pixelColor(2, 1);
        EXPECT_GT(corner.blue(), corner.red() + 100);
        EXPECT_EQ(histogram->accessibleValue(), QStringLiteral("Clipping black"));
    }
}

}  // namespace
}  // namespace velnor::app
