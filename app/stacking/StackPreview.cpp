/*
 * Linear frames and ready-made pictures take separate routes to the same result, a screen-sized
 * image paired with the full frame's dimensions. Linear data goes through screenPicture, which
 * reduces it, has displayStretch brighten it and converts it, while embedded previews and ordinary
 * pictures are only scaled and turned. For files that are neither FITS nor TIFF, load tries
 * rawPreview before thumbnailPreview, and the second reads the file again from the start. Nothing
 * is kept between calls. Helpers report failure by an empty optional or an exception, and
 * stretchedPreview, rawPreview and thumbnailPreview turn both into an empty result.
 */
#include "app/stacking/StackPreview.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <cmath>
#include <cstring>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QTransform>
#include <QImageIOHandler>
#include <QImageReader>

#include "app/pipeline/PipelineController.hpp"
#include "core/image/DisplayImage.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/RawDecoder.hpp"
#include "core/stacking/ImageLoader.hpp"
#include "core/util/RegularFile.hpp"

namespace velnor::app::StackPreviewLoader {

namespace {

bool isTIFFName(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    // Lower-casing lets "frame.TIF" match too. The cast to unsigned char is needed because
    // std::tolower is undefined for negative char values, which non-ASCII names can contain.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".tif" || extension == ".tiff";
}

// Reduces a linear picture to at most 2048 pixels a side, stretches it and
// makes the 8-bit sRGB screen picture; nothing when cancelled between steps or
// when the conversion fails.
std::optional<QImage> screenPicture(ImageBuffer image, const CancellationToken& cancellation) {
    if (image.width < 1 || image.height < 1) return std::nullopt;
    const std::int64_t factor = reductionFactor(image.width, image.height);
    // Reducing comes before the stretch, so the median search and the per-value asinh run on fewer
    // pixels. The image was taken by value, so the in-place stretch changes this function's own
    // pixels.
    if (factor > 1) image = image.downsampled(factor);
    if (cancellation.isCancelled()) return std::nullopt;
    displayStretch(image.pixels);
    if (cancellation.isCancelled()) return std::nullopt;
    // This catch covers the conversion alone; an exception from the reduction or the stretch
    // passes on to the caller's own catch.
    try {
        auto display = DisplayImage::displayImage(image.pixels, image.width, image.height, DisplayColorSpace::sRGB,
                                                  Parallelism::half);
        QImage picture = PipelineController::picture(std::move(display));
        if (picture.isNull()) return std::nullopt;
        return picture;
    } catch (...) {
        return std::nullopt;
    }
}

// The narrowest embedded preview kept when the file's frame is wider.
constexpr int minimumThumbnailWidth = 512;

// Brings a picture to at most 2048 pixels on its long side.
QImage limited(QImage image) {
    // A picture already within the limit is returned as it is, never enlarged.
    if (std::max(image.width(), image.height()) <= maximumSide) return image;
    return image.scaled(static_cast<int>(maximumSide), static_cast<int>(maximumSide), Qt::KeepAspectRatio,
                        Qt::SmoothTransformation);
}

// Turns a picture as stored into its upright view by an EXIF orientation (1 to 8):
// mirror left-right and top-bottom as needed, then a quarter turn clockwise.
QImage turnedUpright(const QImage& image, int orientation) {
    // Orientation 8, for example, sets all three flags: both mirrorings make a half turn, and the
    // clockwise quarter turn after it leaves a quarter turn counterclockwise. Orientation 6 needs
    // the quarter turn alone. Values outside 1 to 8 set no flag and return the picture unchanged.
    const bool mirror = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
    const bool flip = orientation == 3 || orientation == 4 || orientation == 5 || orientation == 8;
    const bool quarter = orientation >= 5 && orientation <= 8;
    QImage out = (mirror || flip) ? image.mirrored(mirror, flip) : image;
    if (quarter) out = out.transformed(QTransform().rotate(90));
    return out;
}

// The picture of a camera RAW's embedded preview, upright, at most 2048 pixels a side.
std::optional<QImage> embeddedPicture(const RawDecoder::EmbeddedPreview& embedded) {
    QImage image;
    if (embedded.format == RawDecoder::EmbeddedPreview::Format::jpeg) {
        // fromRawData borrows the bytes instead of copying them, so embedded must outlive the
        // reading done below.
        const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(embedded.data.data()),
                                                        static_cast<qsizetype>(embedded.data.size()));
        QBuffer buffer;
        buffer.setData(data);
        if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
        QImageReader reader(&buffer);
        reader.setAutoTransform(false);  // the frame's orientation applies, not the preview's own
        const QSize stored = reader.size();
        if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
        // The size has to be set before read() to have an effect. A 6000 x 4000 preview is
        // requested as 2048 x 1365.
        if (std::max(stored.width(), stored.height()) > maximumSide)
            reader.setScaledSize(stored.scaled(static_cast<int>(maximumSide), static_cast<int>(maximumSide),
                                               Qt::KeepAspectRatio));
        image = reader.read();  // refuses pictures past the reader's allocation limit
    } else {
        // The constructor below trusts the stated dimensions, so the data must hold exactly three
        // bytes per pixel or QImage could read past its end.
        if (embedded.width < 1 || embedded.height < 1 ||
            embedded.data.size() != static_cast<std::size_t>(embedded.width * embedded.height * 3))
            return std::nullopt;
        // The row length is passed because QImage otherwise expects rows padded to four bytes: at
        // 1001 pixels a row here has 3003 bytes, not 3004. The QImage only borrows the buffer, and
        // copy() gives the result its own pixels, which outlive embedded.
        image = QImage(embedded.data.data(), static_cast<int>(embedded.width), static_cast<int>(embedded.height),
                       static_cast<qsizetype>(embedded.width * 3), QImage::Format_RGB888)
                    .copy();
    }
    if (image.isNull()) return std::nullopt;
    // Scaling first leaves fewer pixels to turn, and a quarter turn only swaps the sides, so the
    // size limit still holds afterwards.
    image = turnedUpright(limited(std::move(image)), embedded.orientation);
    if (image.isNull()) return std::nullopt;
    return image;
}

// Any other picture file, through Qt's image readers, turned by its own
// orientation, at most 2048 pixels a side.
std::optional<StackPreview> readerThumbnail(const std::filesystem::path& url, const std::string& bytes) {
    QBuffer buffer;
    buffer.setData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
    if (std::max(stored.width(), stored.height()) > maximumSide)
        reader.setScaledSize(
            stored.scaled(static_cast<int>(maximumSide), static_cast<int>(maximumSide), Qt::KeepAspectRatio));
    // The quarter-turn bit is also part of Qt's 270-degree and mirrored quarter-turn values, so
    // this one test finds all the cases that swap width and height.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    QImage image = reader.read();  // refuses pictures past the reader's allocation limit
    if (image.isNull()) return std::nullopt;
    // size() gives the dimensions before turning, while read() returns the turned picture. A file
    // stored as 6000 x 4000 with a quarter turn is therefore reported as 4000 x 6000.
    const std::int64_t width = turned ? stored.height() : stored.width();
    const std::int64_t height = turned ? stored.width() : stored.height();
    return StackPreview{url, std::move(image), width, height};
}

}  // namespace

std::int64_t reductionFactor(std::int64_t width, std::int64_t height) {
    const std::int64_t longSide = std::max(width, height);
    if (longSide <= maximumSide) return 1;
    // Adding maximumSide - 1 makes the integer division round up: 6000 gives 8047 / 2048 = 3, and
    // 4097 gives 6144 / 2048 = 3, where rounding down would give 2 and leave the side above the
    // limit.
    return (longSide + maximumSide - 1) / maximumSide;
}

std::optional<StackPreview> load(const std::filesystem::path& url, const CancellationToken& cancellation) {
    if (cancellation.isCancelled()) return std::nullopt;
    if (FITSReader::isFITS(url) || isTIFFName(url)) return stretchedPreview(url, cancellation);
    if (auto preview = rawPreview(url, cancellation)) return preview;
    return thumbnailPreview(url);
}

std::optional<StackPreview> stretchedPreview(const std::filesystem::path& url, const CancellationToken& cancellation) {
    try {
        const ImageLoader loader(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        ImageBuffer image = loader.load(url, cancellation);
        if (cancellation.isCancelled()) return std::nullopt;
        // The size is noted before the image is moved away, since the picture that comes back may
        // be reduced.
        const std::int64_t width = image.width, height = image.height;
        auto picture = screenPicture(std::move(image), cancellation);
        if (!picture) return std::nullopt;
        return StackPreview{url, std::move(*picture), width, height};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<StackPreview> rawPreview(const std::filesystem::path& url, const CancellationToken& cancellation) {
    try {
        const std::string bytes = readWholeRegularFile(url, url.string());
        if (cancellation.isCancelled()) return std::nullopt;
        RawDecoder decoder;
        auto developed = decoder.developReduced(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!developed || developed->fullWidth < 1 || developed->fullHeight < 1) return std::nullopt;
        if (cancellation.isCancelled()) return std::nullopt;
        auto picture = screenPicture(std::move(developed->image), cancellation);
        if (!picture) return std::nullopt;
        // Only the image member was moved out of developed, so its full-frame dimensions can still
        // be read here.
        return StackPreview{url, std::move(*picture), developed->fullWidth, developed->fullHeight};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<StackPreview> thumbnailPreview(const std::filesystem::path& url) {
    try {
        // Only regular files: a FIFO or device must never hold the lane.
        const std::string bytes = readWholeRegularFile(url, url.string());
        // The view borrows from bytes, which must stay alive through both decoder calls.
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        RawDecoder decoder;
        std::optional<StackPreview> preview;
        std::int64_t frameWidth = 0;
        if (auto embedded = decoder.embeddedPreview(view)) {
            frameWidth = embedded->fullWidth;
            if (auto picture = embeddedPicture(*embedded))
                preview = StackPreview{url, std::move(*picture), embedded->fullWidth, embedded->fullHeight};
        }
        // A camera RAW without a usable preview, or with one too small to look
        // at, is shown from its own picture decoded reduced, when that works.
        const bool small = preview && preview->image.width() < minimumThumbnailWidth &&
                           preview->image.width() < frameWidth;  // both upright
        // An embedded preview 160 pixels wide for a 6000-pixel frame is small, but one 400 wide
        // for a 400-pixel frame is not, as developing would gain nothing. A small preview is
        // replaced only once a developed picture exists, so it remains the result when developing
        // fails.
        if (!preview || small) {
            if (auto developed = decoder.developReduced(view);
                developed && developed->fullWidth > 0 && developed->fullHeight > 0) {
                const std::int64_t width = developed->fullWidth, height = developed->fullHeight;
                if (auto picture = screenPicture(std::move(developed->image), CancellationToken::none))
                    preview = StackPreview{url, std::move(*picture), width, height};
            }
        }
        if (preview) return preview;
        return readerThumbnail(url, bytes);
    } catch (...) {
        return std::nullopt;
    }
}

void displayStretch(std::span<float> values) {
    const std::size_t n = values.size();
    if (n <= 2) return;
    // The step is a multiple of 3, so sampling from c stays on one channel. With 90000 values the
    // step is 9, giving 10000 samples per channel; below 60000 it is 3 and takes all the channel's
    // values.
    const std::size_t step = n < 30000 ? 3 : (n / 30000) * 3;
    std::vector<float> samples;
    samples.reserve(n / step + 1);
    for (std::size_t c = 0; c < 3; ++c) {
        samples.clear();
        for (std::size_t i = c; i < n; i += step) {
            const float v = values[i];
            samples.push_back(std::isfinite(v) ? v : 0.0f);  // non-finite samples count as 0
        }
        if (samples.empty()) continue;
        const std::size_t middle = samples.size() / 2;
        // Only the middle element has to be in its sorted place, which avoids a full sort. With an
        // even count this is the upper of the two middle samples.
        std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle), samples.end());
        const double m = samples[middle];
        // For a > 0 the curve asinh(a * x) / asinh(a) keeps 0 at 0 and raises values between 0 and
        // 1. No a can therefore lift a zero median, or lower one that is already 0.25 or more.
        if (!(m > 0.0) || !(m < 0.25)) continue;
        double low = 1.0, high = 10000000.0;
        // The ratio grows with mid, so bisection can find the strength. The bounds span seven
        // powers of ten, hence the geometric midpoint. For m = 0.01 the first mid is about 3162
        // with ratio 0.47, so high drops to it; the next is about 56 with ratio 0.11, so low rises
        // to it. Forty halvings leave a gap finer than a float can hold.
        for (int i = 0; i < 40; ++i) {
            const double mid = std::sqrt(low * high);
            const double ratio = std::asinh(mid * m) / std::asinh(mid);
            if (ratio < 0.25)
                low = mid;
            else
                high = mid;
        }
        const float a = static_cast<float>(std::sqrt(low * high));
        // Dividing by asinh(a) sends an input of 1 back to 1; brighter inputs come out above 1.
        const float scale = 1.0f / std::asinh(a);
        // The stretch visits all values of the channel, not just the sampled ones.
        for (std::size_t i = c; i < n; i += 3) {
            const float v = values[i];
            const float x = v > 0.0f ? v : 0.0f;  // negative and NaN inputs count as 0
            const float out = std::asinh(x * a) * scale;
            values[i] = out > 0.0f ? out : 0.0f;
        }
    }
}

}  // namespace velnor::app::StackPreviewLoader
