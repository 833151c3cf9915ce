#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Which colour each photosite of the repeating 2 × 2 colour-filter tile
/// records, with what the demosaic needs of it worked out once.
class BayerLayout {
public:
    /// Red, green / green, blue.
    BayerLayout();

    /// The layout a "BAYERPAT" text names (4 letters R, G or B in any case);
    /// nothing for any other text.
    static std::optional<BayerLayout> parse(const std::string& pattern);

    /// Channel (0 red, 1 green, 2 blue) of the site at row parity `py`, column parity `px`.
    int channel(std::int64_t py, std::int64_t px) const { return channel_[py & 1][px & 1]; }

    /// Row `y` of the demosaiced frame of `samples` (`width` × `height`), three
    /// floats a pixel, into `out`: every channel is the mean of the samples of
    /// that colour in the pixel's 3 × 3 neighbourhood (coordinates clamped into
    /// the image, so border samples count twice); the pixel's own colour keeps
    /// its own sample.
    void demosaicRow(const float* samples, std::int64_t width, std::int64_t height, std::int64_t y, float* out) const;
    /// Pixel (x, y) of the demosaiced frame, as `demosaicRow` makes it.
    void demosaicPixel(const float* samples, std::int64_t width, std::int64_t height, std::int64_t x, std::int64_t y,
                       float* out) const;
    /// The whole demosaiced frame of `samples`, row-parallel. Throws `CancellationError`.
    ImageBuffer demosaiced(std::span<const float> samples, std::int64_t width, std::int64_t height,
                           const CancellationToken& cancellation) const;

private:
    // Inside the border no coordinate is clamped, so the nine samples of a
    // site fall into its own colour, its row neighbours' colour, its column
    // neighbours' colour and its diagonal neighbours' colour, with 1, 2, 2
    // and 4 samples; per parity the layout is fixed.
    struct Site {
        int own, side, upDown, diagonal;
        int count[3];
    };
    /// `channels[row parity][column parity]`, each 0, 1 or 2.
    explicit BayerLayout(const int (&channels)[2][2]);

    int channel_[2][2];
    Site sites_[2][2];
};

/// A calibrated colour-filter-array frame whose demosaicing waits until the
/// rows are needed: the warp of the second pass demosaics it band by band,
/// so the full colour frame never exists.
struct BayerMosaic {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Samples pixels;
    BayerLayout layout;

    /// The whole demosaiced frame, row-parallel. Throws `CancellationError`.
    ImageBuffer demosaiced(const CancellationToken& cancellation) const;
};

/// A loaded light frame: a finished linear image, or (FITS colour-filter
/// frames) the calibrated mosaic before demosaicing.
struct LoadedFrame {
    std::variant<ImageBuffer, BayerMosaic> content;

    std::int64_t width() const;
    std::int64_t height() const;
    bool isMosaic() const { return std::holds_alternative<BayerMosaic>(content); }
    /// The finished image, demosaicing a mosaic (row-parallel). Throws `CancellationError`.
    ImageBuffer developed(const CancellationToken& cancellation) &&;
};

}  // namespace velnor
