/*
 * Checks how StackPreviewLoader turns a frame file into a small upright picture together with the
 * frame's full size. The tests write FITS, TIFF, JPEG and DNG files into a temporary folder, load
 * them through the general entry or through one path directly, and compare sizes, corner colours
 * and levels. The stretch and the reduction factor are also tested by themselves on plain numbers.
 * The last tests cover the ways to get nothing: a cancelled token and files that cannot be read.
 */
#include "app/stacking/StackPreview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <QImage>
#include <QImageWriter>

#include "core/image/ImageBuffer.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::app {
namespace {

namespace Loader = StackPreviewLoader;

// Fills the frame with a repeatable pattern between 600 and 999 instead of one flat level. Since
// 7919 and 400 share no factor, 400 samples in a row hit 400 different levels: the first three are
// 600, 919 and 838.
void writeFits(const std::filesystem::path& path, std::int64_t width, std::int64_t height) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(600 + (i * 7919) % 400);
    test::FitsFileWriter::writeUInt16(path, width, height, samples, {});
}

TEST(StackPreviewLoader, reductionFactorKeepsTheLongSideAtMost2048) {
    struct Case {
        std::int64_t width, height, factor, reducedWidth, reducedHeight;
    };
    // The expected factors equal the long side divided by 2048, rounded up: 6000 gives 3, and 2049
    // already gives 2. The division of the sides drops the remainder, so 4000 / 3 becomes 1333 and
    // 2049 / 2 becomes 1024. The fifth case has the height as its long side.
    for (const Case& c : std::vector<Case>{{2048, 1365, 1, 2048, 1365},
                                           {4096, 2732, 2, 2048, 1366},
                                           {6000, 4000, 3, 2000, 1333},
                                           {2049, 10, 2, 1024, 5},
                                           {1000, 2049, 2, 500, 1024},
                                           {1, 1, 1, 1, 1}}) {
        SCOPED_TRACE(c.width);
        const auto factor = Loader::reductionFactor(c.width, c.height);
        EXPECT_EQ(factor, c.factor);
        EXPECT_EQ(c.width / factor, c.reducedWidth);
        EXPECT_EQ(c.height / factor, c.reducedHeight);
    }
}

TEST(StackPreviewLoader, fitsFrameIsReducedAndKeepsItsFullSize) {
    test::TempDir dir;
    struct Case {
        std::int64_t width, height, imageWidth, imageHeight;
    };
    // The last case is one pixel over the limit and only three rows high: with factor 2 a single
    // row remains, which must still give a picture.
    for (const Case& c : std::vector<Case>{{4096, 2732, 2048, 1366}, {2048, 1365, 2048, 1365}, {2049, 3, 1024, 1}}) {
        SCOPED_TRACE(c.width);
        const auto path = dir / ("frame" + std::to_string(c.width) + ".fits");
        writeFits(path, c.width, c.height);
        const auto preview = Loader::load(path, CancellationToken::none);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->url, path);
        // Width and height describe the file, not the reduced picture, whose own size is checked
        // below.
        EXPECT_EQ(preview->width, c.width);
        EXPECT_EQ(preview->height, c.height);
        EXPECT_EQ(preview->image.width(), c.imageWidth);
        EXPECT_EQ(preview->image.height(), c.imageHeight);
    }
}

TEST(StackPreviewLoader, fitsIsRecognisedByContentAndTiffByExtensionInAnyCase) {
    test::TempDir dir;
    // The extension says nothing about the format here, so only the content can lead to the FITS
    // reader.
    const auto dat = dir / "x.dat";
    writeFits(dat, 40, 30);
    const auto fits = Loader::load(dat, CancellationToken::none);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->width, 40);
    EXPECT_EQ(fits->height, 30);

    // A uniform dark frame: the stretched path lifts its median to 0.25 (level 64),
    // while the file's own picture would stay dark.
    ImageBuffer dark(16, 12, std::vector<float>(16 * 12 * 3, 0.01f));
    for (const char* name : {"a.TIF", "b.Tiff", "c.tif"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        TIFFWriter().writeLinear32F(dark, path);
        const auto preview = Loader::load(path, CancellationToken::none);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width, 16);
        EXPECT_EQ(preview->height, 12);
        // A quarter of full scale is 0.25 * 255 = 63.75, which rounds to 64; one level either way
        // is allowed.
        EXPECT_NEAR(qRed(preview->image.pixel(3, 3)), 64, 1);
    }
}

TEST(StackPreviewLoader, displayStretchMapsTheMedianToAQuarter) {
    // Red with median 0.02, green with median 0.3 (left alone), blue with median 0 (left alone).
    std::vector<float> values;
    const std::vector<float> reds = {0.005f, 0.01f, 0.02f, 1.0f, 2.0f};  // the upper middle is 0.02
    // Samples are interleaved as red, green, blue, so pixel i starts at index 3 * i, and indices
    // 3, 6, 9 and 12 below are the reds of pixels 1 to 4. The greens run from 0.28 to 0.32, with a
    // median already above a quarter; four of the five blues are 0.
    for (std::size_t i = 0; i < reds.size(); ++i) {
        values.push_back(reds[i]);
        values.push_back(0.3f + 0.01f * static_cast<float>(i) - 0.02f);
        values.push_back(i == 4 ? 0.5f : 0.0f);
    }
    const auto before = values;
    Loader::displayStretch(values);
    EXPECT_NEAR(values[6], 0.25f, 1e-3f);  // the median pixel's red
    EXPECT_LT(values[3], 0.25f);
    EXPECT_EQ(values[9], 1.0f);            // 1 stays 1
    EXPECT_GT(values[12], 1.0f);           // no upper clamp
    for (std::size_t i = 0; i < values.size(); i += 3) {
        // Compared exactly: a channel that is left alone must not pass through the curve and come
        // back slightly rounded.
        EXPECT_EQ(values[i + 1], before[i + 1]);
        EXPECT_EQ(values[i + 2], before[i + 2]);
    }
}

TEST(StackPreviewLoader, displayStretchSmallAndBadValues) {
    std::vector<float> two = {0.01f, 0.02f};
    // Two values are less than one whole pixel, so nothing is changed.
    Loader::displayStretch(two);
    EXPECT_EQ(two, (std::vector<float>{0.01f, 0.02f}));

    // One pixel is stretched by itself: its value is the median.
    std::vector<float> one = {0.01f, 0.02f, 0.5f};
    Loader::displayStretch(one);
    EXPECT_NEAR(one[0], 0.25f, 1e-3f);
    EXPECT_NEAR(one[1], 0.25f, 1e-3f);
    // Each channel goes by its own median: blue is already above a quarter and stays, while red
    // and green are lifted.
    EXPECT_EQ(one[2], 0.5f);

    // Non-finite samples count as 0 in the median and become 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> bad;
    // With NaN counted as 0, the middle one of the five reds is 0.01, so the third pixel's red is
    // lifted to a quarter. Sorting with the NaN itself would have no defined order.
    for (float r : {nan, -0.5f, 0.01f, 0.01f, 0.01f}) bad.insert(bad.end(), {r, 0.01f, 0.01f});
    Loader::displayStretch(bad);
    EXPECT_EQ(bad[0], 0.0f);
    // A negative sample ends at 0 as well, not below it.
    EXPECT_EQ(bad[3], 0.0f);
    EXPECT_NEAR(bad[6], 0.25f, 1e-3f);
    for (float v : bad) EXPECT_FALSE(std::isnan(v));
}

TEST(StackPreviewLoader, jpegIsTurnedByItsOrientation) {
    test::TempDir dir;
    const auto path = dir / "turned.jpg";
    QImage image(600, 400, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QImageWriter writer(QString::fromStdString(path.string()), "jpeg");
    // The writer records the turn as metadata and leaves the stored pixels at 600x400, so a reader
    // that ignores it would show the picture lying on its side.
    writer.setTransformation(QImageIOHandler::TransformationRotate90);  // EXIF orientation 6
    ASSERT_TRUE(writer.write(image));
    // Both entries must agree, or a frame's thumbnail and its large preview would stand
    // differently.
    for (const auto& preview : {Loader::thumbnailPreview(path), Loader::load(path, CancellationToken::none)}) {
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width, 400);
        EXPECT_EQ(preview->height, 600);
        EXPECT_EQ(preview->image.width(), 400);
        EXPECT_EQ(preview->image.height(), 600);
    }
}

// Describes a 600x400 sensor whose orientation asks for a quarter turn, so upright it is 400 wide
// and 600 high. Brightness rises along x from 0.02 to about 0.08. Shared by the development and
// the cancellation tests.
test::DngSpec turnedDng() {
    test::DngSpec spec;
    spec.width = 600;
    spec.height = 400;
    spec.orientation = 6;
    spec.mosaic = test::neutralMosaic(spec, [](std::int64_t x, std::int64_t, int) { return 0.02 + 0.0001 * x; });
    return spec;
}

TEST(StackPreviewLoader, rawFrameIsDevelopedUpright) {
    test::TempDir dir;
    const auto path = dir / "frame.dng";
    test::writeDng(path, turnedDng());
    const auto raw = Loader::rawPreview(path, CancellationToken::none);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->width, 400);
    EXPECT_EQ(raw->height, 600);
    // Only the upright shape is required of the picture, as it may be smaller than the frame; the
    // full size is checked exactly above.
    EXPECT_LT(raw->image.width(), raw->image.height());
    // The general entry has to recognise the DNG and report the same turned size as the direct
    // call.
    const auto chosen = Loader::load(path, CancellationToken::none);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->width, 400);
    EXPECT_EQ(chosen->height, 600);
}

// A camera RAW's embedded preview is turned by the frame's orientation; one
// narrower than 512 pixels and than the frame gives way to the developed frame.
TEST(StackPreviewLoader, rawThumbnailIsTheEmbeddedPreviewUpright) {
    struct Case {
        std::int64_t frameWidth, frameHeight, previewWidth, previewHeight;
        std::uint16_t orientation;
        bool keepsPreview;
        int imageWidth, imageHeight;
        bool redOnTop;  // the preview's left (red) half shows on top
    };
    test::TempDir dir;
    // The width that counts is the one after turning. A 600x400 preview is kept at orientation 1,
    // but at 6 it is only 400 wide, below both 512 and the frame's 800, so the developed frame at
    // half size replaces it. The 510 case misses the limit by two pixels. In the last case the
    // turned preview is 100 wide, yet so is the frame, so developing would gain nothing and the
    // preview stays.
    for (const Case& c : std::vector<Case>{{1200, 800, 900, 600, 6, true, 600, 900, true},
                                           {1200, 800, 900, 600, 8, true, 600, 900, false},
                                           {1200, 800, 600, 400, 1, true, 600, 400, true},
                                           {1200, 800, 600, 400, 6, false, 400, 600, true},
                                           {1200, 800, 510, 340, 1, false, 600, 400, true},
                                           {200, 100, 200, 100, 6, true, 100, 200, true}}) {
        SCOPED_TRACE(::testing::Message() << c.frameWidth << "x" << c.frameHeight << " preview " << c.previewWidth
                                        << "x" << c.previewHeight << " orientation " << c.orientation);
        test::DngSpec spec;
        spec.width = c.frameWidth;
        spec.height = c.frameHeight;
        spec.orientation = c.orientation;
        spec.mosaic = test::neutralMosaic(spec, [](std::int64_t, std::int64_t, int) { return 0.05; });
        spec.previewWidth = c.previewWidth;
        spec.previewHeight = c.previewHeight;
        for (std::int64_t y = 0; y < c.previewHeight; ++y)
            for (std::int64_t x = 0; x < c.previewWidth; ++x) {
                // Two plain halves show the direction of the turn, which the size alone cannot:
                // orientations 6 and 8 both give 600x900 but put red at opposite ends.
                const bool left = x < c.previewWidth / 2;
                spec.preview.insert(spec.preview.end(), {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255)});
            }
        const auto path = dir / "thumb.dng";
        test::writeDng(path, spec);
        const auto preview = Loader::thumbnailPreview(path);
        ASSERT_TRUE(preview);
        // Orientations 5 to 8 swap width and height; 1 to 4 keep them.
        const bool turned = c.orientation >= 5;
        EXPECT_EQ(preview->width, turned ? c.frameHeight : c.frameWidth);
        EXPECT_EQ(preview->height, turned ? c.frameWidth : c.frameHeight);
        EXPECT_EQ(preview->image.width(), c.imageWidth);
        EXPECT_EQ(preview->image.height(), c.imageHeight);
        const QColor topLeft = preview->image.pixelColor(2, 2);
        // Both samples lie two pixels in from opposite corners, so they fall into different halves
        // of the preview whichever way it was turned.
        const QColor bottomRight = preview->image.pixelColor(preview->image.width() - 3, preview->image.height() - 3);
        if (c.keepsPreview) {
            const QColor red = c.redOnTop ? topLeft : bottomRight, blue = c.redOnTop ? bottomRight : topLeft;
            EXPECT_GT(red.red(), 200);
            EXPECT_LT(red.blue(), 50);
            EXPECT_GT(blue.blue(), 200);
            EXPECT_LT(blue.red(), 50);
        } else {
            // The developed grey frame, not the red and blue preview.
            for (const QColor& colour : {topLeft, bottomRight}) {
                EXPECT_NEAR(colour.red(), colour.green(), 20);
                EXPECT_NEAR(colour.blue(), colour.green(), 20);
                // A black picture would pass the two grey checks, so some brightness is required
                // too.
                EXPECT_GT(colour.green(), 20);
            }
        }
    }
}

// Cancelling at any check gives nothing, until the token is asked less often than the steps need.
TEST(StackPreviewLoader, cancellationBetweenStepsGivesNothing) {
    test::TempDir dir;
    const auto fits = dir / "frame.fits";
    writeFits(fits, 64, 48);
    const auto dng = dir / "frame.dng";
    test::writeDng(dng, turnedDng());
    using Path = std::optional<StackPreview> (*)(const std::filesystem::path&, const CancellationToken&);
    // The two paths are called directly, so the count of checks includes none made by the general
    // entry.
    for (const auto& [path, loader] : std::vector<std::pair<std::filesystem::path, Path>>{
             {fits, &Loader::stretchedPreview}, {dng, &Loader::rawPreview}}) {
        SCOPED_TRACE(path.string());
        bool made = false;
        // Each round lets one more check pass, so the cancellation moves step by step through the
        // loader until it finishes. The limit of 1000 ends the loop if a picture never comes.
        for (int allowed = 0; allowed < 1000 && !made; ++allowed) {
            std::atomic<int> asked{0};
            // The counter returns its value before the increase: with 2 allowed, the first two
            // checks pass and the third one cancels. It is atomic so that checks from several
            // threads are counted correctly.
            const CancellationToken token([&] { return asked.fetch_add(1) >= allowed; });
            const auto preview = loader(path, token);
            made = preview.has_value();
            if (!made) {
                // More checks than allowed means at least one answered "cancelled"; a loader that
                // gave up for another reason fails here.
                EXPECT_GT(asked.load(), allowed);  // only a cancelled check gives nothing
            }
        }
        // Without this, a loader that never makes a picture could pass every round.
        EXPECT_TRUE(made);
    }
}

TEST(StackPreviewLoader, unreadableFilesGiveNothing) {
    test::TempDir dir;
    const auto fifo = dir / "x.jpg";
    // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
    // The loader must turn it down without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Loader::load(fifo, CancellationToken::none));

    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((dir / "whole.jpg").string()), "jpeg"));
    const std::string jpeg = test::readFile(dir / "whole.jpg");
    // The first 20 bytes still begin like a JPEG, so the failure comes only when the picture is
    // decoded.
    test::writeFile(dir / "cut.jpg", jpeg.substr(0, 20));
    test::writeFile(dir / "empty.cr2", "");
    test::writeFile(dir / "noise.nef", std::string(5000, '\x5a'));
    // One header card without the END card that must close a FITS header: it starts like the
    // format but can never be complete.
    test::writeFile(dir / "cut.fits", "SIMPLE  =                    T");
    // The names cover both damaged and absent files across the formats. Each must give an empty
    // result and not an exception, which would fail the test.
    for (const char* name : {"cut.jpg", "empty.cr2", "noise.nef", "cut.fits", "missing.tif", "missing.arw"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Loader::load(dir / name, CancellationToken::none));
    }
}

}  // namespace
}  // namespace velnor::app
