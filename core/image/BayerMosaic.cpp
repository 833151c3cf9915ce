/*
 * Turns a mosaic with one colour sample per pixel into a three-channel image by averaging over
 * neighbours. A layout works out once, for each of the four parities, which channel every group of
 * neighbours has; `demosaicRow` uses that table for inner pixels and leaves the borders to
 * `demosaicPixel`, which clamps coordinates. `LoadedFrame::developed` runs this only when its
 * content is still a mosaic.
 */
#include "core/image/BayerMosaic.hpp"

#include <algorithm>
#include <span>

namespace velnor {

namespace {

int channelOf(char letter) {
    switch (letter) {
        case 'R': case 'r': return 0;
        case 'G': case 'g': return 1;
        case 'B': case 'b': return 2;
        default: return -1;
    }
}

}  // namespace

BayerLayout::BayerLayout() : BayerLayout({{0, 1}, {1, 2}}) {}

BayerLayout::BayerLayout(const int (&channels)[2][2]) {
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) channel_[py][px] = channels[py][px];
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
            Site& s = sites_[py][px];
            s.own = channel_[py][px];
            // Flipping the parity bit reaches either neighbour, since left and right have the same
            // parity, as do up and down.
            s.side = channel_[py][px ^ 1];
            s.upDown = channel_[py ^ 1][px];
            s.diagonal = channel_[py ^ 1][px ^ 1];
            // Groups may share a channel, so counts add up per channel. In the default layout site
            // (0, 0) has red 1, green 2 + 2 = 4 and blue 4, while site (0, 1) has green 1 + 4 = 5
            // and red and blue 2 each.
            int count[3] = {0, 0, 0};
            count[s.own] += 1;
            count[s.side] += 2;
            count[s.upDown] += 2;
            count[s.diagonal] += 4;
            for (int c = 0; c < 3; ++c) s.count[c] = count[c];
        }
}

std::optional<BayerLayout> BayerLayout::parse(const std::string& pattern) {
    if (pattern.size() != 4) return std::nullopt;
    int channels[2][2];
    for (std::size_t i = 0; i < 4; ++i) {
        const int c = channelOf(pattern[i]);
        if (c < 0) return std::nullopt;
        // Letters fill the tile row by row, so index 2 is row 1, column 0.
        channels[i / 2][i % 2] = c;
    }
    return BayerLayout(channels);
}

void BayerLayout::demosaicPixel(const float* samples, std::int64_t width, std::int64_t height, std::int64_t x,
                                std::int64_t y, float* out) const {
    // The clamped 3 × 3 neighbourhood, visited sample by sample.
    const std::int64_t rows[3] = {std::max<std::int64_t>(y - 1, 0), y, std::min(y + 1, height - 1)};
    const std::int64_t columns[3] = {std::max<std::int64_t>(x - 1, 0), x, std::min(x + 1, width - 1)};
    float sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) {
        const float* row = samples + rows[r] * width;
        for (int c = 0; c < 3; ++c) {
            // The channel is looked up at the clamped position, so a repeated border sample still
            // goes to its true colour. At pixel (0, 0) rows and columns are both 0, 0, 1, which in
            // the default layout counts red 4 times, green 4 times and blue once.
            const int ch = channel(rows[r], columns[c]);
            sum[ch] += row[columns[c]];
            count[ch] += 1;
        }
    }
    // A pattern such as "RRRR" parses and leaves two channels without samples; they become 0
    // instead of a division by zero.
    for (int ch = 0; ch < 3; ++ch) out[ch] = count[ch] > 0 ? sum[ch] / static_cast<float>(count[ch]) : 0.0f;
    out[channel(y, x)] = samples[y * width + x];
}

void BayerLayout::demosaicRow(const float* samples, std::int64_t width, std::int64_t height, std::int64_t y,
                              float* out) const {
    // The fast path below reads the rows above and below without clamping, so the first and last
    // row must not reach it.
    if (y == 0 || y == height - 1 || width < 3) {
        for (std::int64_t x = 0; x < width; ++x) demosaicPixel(samples, width, height, x, y, out + x * 3);
        return;
    }
    const float* up = samples + (y - 1) * width;
    const float* mid = up + width;
    const float* down = mid + width;
    demosaicPixel(samples, width, height, 0, y, out);
    for (std::int64_t x = 1; x + 1 < width; ++x) {
        const Site& l = sites_[y & 1][x & 1];
        float sum[3] = {0, 0, 0};
        sum[l.diagonal] += (up[x - 1] + up[x + 1]) + (down[x - 1] + down[x + 1]);
        sum[l.upDown] += up[x] + down[x];
        sum[l.side] += mid[x - 1] + mid[x + 1];
        sum[l.own] += mid[x];
        float* pixel = out + x * 3;
        for (int ch = 0; ch < 3; ++ch) pixel[ch] = l.count[ch] > 0 ? sum[ch] / static_cast<float>(l.count[ch]) : 0.0f;
        pixel[l.own] = mid[x];
    }
    demosaicPixel(samples, width, height, width - 1, y, out + (width - 1) * 3);
}

ImageBuffer BayerLayout::demosaiced(std::span<const float> samples, std::int64_t width, std::int64_t height,
                                    const CancellationToken& cancellation) const {
    ImageBuffer image(width, height);
    // Row numbers are absolute in both buffers. A chunk also reads the rows just outside its
    // range, which is harmless because the source is not written.
    ParallelRows::map(samples, std::span<float>(image.pixels), height, cancellation, 16, Parallelism::full,
                      [&](std::span<const float> source, std::span<float> destination, std::int64_t begin,
                          std::int64_t end) {
                          for (std::int64_t y = begin; y < end; ++y)
                              demosaicRow(source.data(), width, height, y, destination.data() + y * width * 3);
                      });
    return image;
}

ImageBuffer BayerMosaic::demosaiced(const CancellationToken& cancellation) const {
    return layout.demosaiced(pixels, width, height, cancellation);
}

std::int64_t LoadedFrame::width() const {
    return std::visit([](const auto& c) { return c.width; }, content);
}

std::int64_t LoadedFrame::height() const {
    return std::visit([](const auto& c) { return c.height; }, content);
}

ImageBuffer LoadedFrame::developed(const CancellationToken& cancellation) && {
    if (auto* mosaic = std::get_if<BayerMosaic>(&content)) {
        ImageBuffer image = mosaic->demosaiced(cancellation);
        // Releases the mosaic's samples now that the image is complete; `mosaic` must not be used
        // after this.
        content = ImageBuffer();
        return image;
    }
    return std::move(std::get<ImageBuffer>(content));
}

}  // namespace velnor
