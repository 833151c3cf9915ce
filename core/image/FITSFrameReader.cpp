/*
 * Turns a FITS light into a working RGB image, or into a single calibrated plane when it is mono.
 * Calibration comes right after decoding because it applies to both kinds; the BAYERPAT card then
 * decides whether the hot-pixel steps and the demosaic run. Hot pixels have to go before the
 * demosaic, which would otherwise spread each one over its neighbours. Both heavy steps split
 * their work by rows and treat the border apart from the inner sites, where a fixed neighbour
 * layout allows a faster path. No state is kept between calls.
 */
#include "core/util/SmallSort.hpp"
#include "core/image/FITSFrameReader.hpp"

#include "core/image/ImageBuffer.hpp"
#include "core/image/Parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Maps a pattern letter to its index in an interleaved RGB pixel; -1 marks any other character,
// which makes the demosaic refuse the pattern.
int channelOf(char letter) {
    switch (letter) {
        case 'R': case 'r': return 0;
        case 'G': case 'g': return 1;
        case 'B': case 'b': return 2;
        default: return -1;
    }
}

}  // namespace

bool FITSFrameReader::isRegularFile(const fs::path& url) {
    // With the error_code form, a path that cannot be examined gives false instead of an
    // exception.
    std::error_code error;
    return fs::is_regular_file(url, error);
}

bool FITSFrameReader::isFITSRegularFile(const fs::path& url) { return FITSReader::isFITS(url); }

RawMosaic FITSFrameReader::decodeRegularFile(const fs::path& url) { return FITSReader::decode(url); }

FITSCards FITSFrameReader::headerOfRegularFile(const fs::path& url) { return FITSReader::header(url); }

std::optional<std::string> FITSFrameReader::bayerPattern(const FITSCards& cards) {
    const auto it = cards.find("BAYERPAT");
    if (it == cards.end()) return std::nullopt;
    // Code points: every byte that does not continue a UTF-8 sequence.
    std::size_t characters = 0;
    // Continuation bytes have the top bits 10, so "é" (C3 A9) counts once. A value of four
    // characters but five bytes is thus still taken as Bayer, and the demosaic then refuses it by
    // its byte size rather than letting it pass as mono.
    for (const char c : it->second)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (characters != 4) return std::nullopt;
    return it->second;
}

ImageBuffer FITSFrameReader::read(const fs::path& url, MosaicCalibration calibration, HotPixelCorrection hotPixels,
                                  const CancellationToken& cancellation) const {
    Frame frame = readFrame(url, calibration, hotPixels, cancellation);
    if (frame.mono()) return frame.mosaic.replicatedRGB();
    // The move is spelled out because returning a member of a local object would otherwise copy
    // the pixels.
    return std::move(frame.image);
}

FITSFrameReader::Frame FITSFrameReader::readFrame(const fs::path& url, MosaicCalibration calibration,
                                                  HotPixelCorrection hotPixels,
                                                  const CancellationToken& cancellation) const {
    Frame frame;
    RawMosaic& mosaic = frame.mosaic;
    mosaic = decodeRegularFile(url);
    if (calibration) calibration.apply(mosaic, cancellation);
    const auto pattern = bayerPattern(mosaic.cards);
    // Leaving here keeps `image` empty, which is exactly what mono() tests.
    if (!pattern) return frame;

    cancellation.checkCancellation();
    // The known map comes off first, so the search for lone hot pixels judges only what is left
    // above the neighbours.
    if (hotPixels) hotPixels.subtract(mosaic.pixels);
    suppressHotPixels(mosaic.pixels, mosaic.width, mosaic.height);
    frame.image = demosaic(mosaic.pixels, mosaic.width, mosaic.height, *pattern, url, cancellation);
    // Releases the raw plane, which is no longer needed once the demosaic has built its own image,
    // and leaves the mosaic empty for a Bayer frame.
    mosaic = RawMosaic();
    return frame;
}

ImageBuffer FITSFrameReader::demosaic(std::span<const float> samples, std::int64_t width, std::int64_t height,
                                      const std::string& pattern, const fs::path& url,
                                      const CancellationToken& cancellation) {
    // channel[row parity][column parity]
    int channel[2][2] = {{-1, -1}, {-1, -1}};
    // Letters fill the 2 × 2 tile row by row: "RGGB" gives {0, 1} for even rows and {1, 2} for odd
    // ones. The size test comes first so that pattern[i] stays in range.
    bool valid = pattern.size() == 4;
    for (std::size_t i = 0; valid && i < 4; ++i) {
        const int c = channelOf(pattern[i]);
        if (c < 0) valid = false;
        else channel[i / 2][i % 2] = c;
    }
    if (!valid) throw FITSReadError::unsupported(url, "BAYERPAT=" + pattern);

    // Inside the border no coordinate is clamped, so the nine samples of a
    // site fall into its own colour, its row neighbours' colour, its column
    // neighbours' colour and its diagonal neighbours' colour, with 1, 2, 2
    // and 4 samples; per column parity the layout is fixed.
    struct Layout {
        int own, side, upDown, diagonal;
        int count[3];
    };
    Layout layouts[2][2];
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
            // Flipping a parity with ^ 1 names the neighbouring column or row. In "RGGB" the site
            // (0, 0) has R once, G four times and B four times; the green site to its right has R
            // twice, B twice and G five times, since its diagonal neighbours are green as well.
            Layout& l = layouts[py][px];
            l.own = channel[py][px];
            l.side = channel[py][px ^ 1];
            l.upDown = channel[py ^ 1][px];
            l.diagonal = channel[py ^ 1][px ^ 1];
            int count[3] = {0, 0, 0};
            count[l.own] += 1;
            count[l.side] += 2;
            count[l.upDown] += 2;
            count[l.diagonal] += 4;
            for (int c = 0; c < 3; ++c) l.count[c] = count[c];
        }

    ImageBuffer image(width, height);
    std::span<float> out(image.pixels);
    ParallelRows::map(samples, out, height, cancellation, 16, Parallelism::full,
                      [&](std::span<const float> source, std::span<float> destination, std::int64_t begin,
                          std::int64_t end) {
                          // Any pixel: the clamped 3 × 3 neighbourhood, visited sample by sample.
                          auto general = [&](std::int64_t x, std::int64_t y, float* pixel) {
                              // Clamping repeats edge samples: at the corner (0, 0) the rows and
                              // columns are both 0, 0, 1, so the corner sample is counted four
                              // times. The colour is looked up from the clamped coordinates, so a
                              // repeated sample keeps its true colour.
                              const std::int64_t rows[3] = {std::max<std::int64_t>(y - 1, 0), y,
                                                            std::min(y + 1, height - 1)};
                              const std::int64_t columns[3] = {std::max<std::int64_t>(x - 1, 0), x,
                                                               std::min(x + 1, width - 1)};
                              float sum[3] = {0, 0, 0};
                              int count[3] = {0, 0, 0};
                              for (int r = 0; r < 3; ++r) {
                                  const float* row = source.data() + rows[r] * width;
                                  for (int c = 0; c < 3; ++c) {
                                      const int ch = channel[rows[r] & 1][columns[c] & 1];
                                      sum[ch] += row[columns[c]];
                                      count[ch] += 1;
                                  }
                              }
                              // A colour that does not occur in the neighbourhood, as with a
                              // pattern that lacks a letter or an image one pixel wide, gives 0
                              // instead of a division by zero.
                              for (int ch = 0; ch < 3; ++ch)
                                  pixel[ch] = count[ch] > 0 ? sum[ch] / static_cast<float>(count[ch]) : 0.0f;
                              // The measured sample replaces the mean for the site's own colour,
                              // so this must follow the loop above.
                              pixel[channel[y & 1][x & 1]] = source[static_cast<std::size_t>(y * width + x)];
                          };
                          for (std::int64_t y = begin; y < end; ++y) {
                              // Row numbers are absolute and index the full source and
                              // destination, so a band can read the rows just outside it while
                              // writing only its own.
                              float* outRow = destination.data() + y * width * 3;
                              // The fast path reads one sample in each direction, so the first and
                              // last rows, and images with no inner column, go wholly through
                              // `general`.
                              if (y == 0 || y == height - 1 || width < 3) {
                                  for (std::int64_t x = 0; x < width; ++x) general(x, y, outRow + x * 3);
                                  continue;
                              }
                              const float* up = source.data() + (y - 1) * width;
                              const float* mid = up + width;
                              const float* down = mid + width;
                              general(0, y, outRow);
                              for (std::int64_t x = 1; x + 1 < width; ++x) {
                                  const Layout& l = layouts[y & 1][x & 1];
                                  float sum[3] = {0, 0, 0};
                                  // The sums add up rather than assign because several roles can
                                  // share one colour, such as own and diagonal at a green site of
                                  // "RGGB".
                                  sum[l.diagonal] += (up[x - 1] + up[x + 1]) + (down[x - 1] + down[x + 1]);
                                  sum[l.upDown] += up[x] + down[x];
                                  sum[l.side] += mid[x - 1] + mid[x + 1];
                                  sum[l.own] += mid[x];
                                  float* pixel = outRow + x * 3;
                                  for (int ch = 0; ch < 3; ++ch)
                                      pixel[ch] = l.count[ch] > 0 ? sum[ch] / static_cast<float>(l.count[ch]) : 0.0f;
                                  pixel[l.own] = mid[x];
                              }
                              general(width - 1, y, outRow + (width - 1) * 3);
                          }
                      });
    return image;
}

void FITSFrameReader::suppressHotPixels(std::span<float> samples, std::int64_t width, std::int64_t height) {
    // In an image this small no site has a neighbour two away, so there is nothing to compare
    // with.
    if (width <= 2 && height <= 2) return;
    const auto stride = static_cast<std::size_t>(width);
    // Candidates keep their neighbour median and residual; the residuals of
    // other sites are worked out again only where the second pass needs them.
    struct Candidate {
        std::size_t index;
        float median;
        float residual;
        bool replaced = false;
    };
    using Candidates = std::vector<Candidate>;
    constexpr float floor = 0.008f;

    // Neighbours from 0.10 to 0.12 with median 0.11 give a spread of 0.06, so a value of 0.5 with
    // residual 0.39 is a candidate. The floor decides when the neighbours are all equal and the
    // spread is 0. A value that is not a number fails both comparisons and is left as it is.
    auto judge = [&](Candidates& found, std::size_t i, float v, float median, float spread) {
        const float r = v - median;
        if (r > floor && r > spread) found.push_back({i, median, r});
    };

    // The finite same-colour neighbours two sites away of any site (including
    // those at the border), ascending; returns how many there are.
    auto neighboursOf = [&](std::int64_t x, std::int64_t y, std::size_t i, float (&neighbours)[4]) {
        int k = 0;
        auto take = [&](std::size_t j) {
            const float s = samples[j];
            if (std::isfinite(s)) neighbours[k++] = s;
        };
        // Each bound is checked before the index is formed, since the unsigned subtraction would
        // wrap round at the left and top edges.
        if (x >= 2) take(i - 2);
        if (x + 2 < width) take(i + 2);
        if (y >= 2) take(i - 2 * stride);
        if (y + 2 < height) take(i + 2 * stride);
        sortSmall(neighbours, k);
        return k;
    };
    auto general = [&](Candidates& found, std::int64_t x, std::int64_t y) {
        const std::size_t i = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
        float neighbours[4];
        const int k = neighboursOf(x, y, i, neighbours);
        if (k == 0) return;
        // Index k / 2 takes the upper of the two middle values for an even count: the second of 2,
        // the third of 4. A single neighbour has no range, so only the floor applies.
        judge(found, i, samples[i], neighbours[k / 2], 3.0f * (neighbours[k - 1] - neighbours[0]));
    };
    // A site's value less its neighbour median, as the first pass saw it (0
    // without any neighbour).
    auto residualAt = [&](std::int64_t x, std::int64_t y) {
        const std::size_t i = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
        float neighbours[4];
        const int k = neighboursOf(x, y, i, neighbours);
        return k == 0 ? 0.0f : samples[i] - neighbours[k / 2];
    };

    // First pass: each site against its same-colour neighbours two sites
    // away, by bands of rows side by side; the bands' lists, joined in row
    // order, are the candidates in index order.
    constexpr std::int64_t bandRows = 64;
    // Rounds up so that a short last band is included: 130 rows make 3 bands of 64, 64 and 2 rows.
    const std::int64_t bands = (height + bandRows - 1) / bandRows;
    // One list per band lets the threads append without a lock, as each list is filled by the one
    // thread that handles its band.
    std::vector<Candidates> found(static_cast<std::size_t>(bands));
    ParallelRows::forRows(bands, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t band = first; band < last; ++band) {
            Candidates& list = found[static_cast<std::size_t>(band)];
            for (std::int64_t y = band * bandRows; y < std::min(height, (band + 1) * bandRows); ++y) {
                const bool innerRow = y >= 2 && y + 2 < height;
                std::int64_t x = 0;
                // In an inner row `x` runs on through three loops: the first two columns, the fast
                // middle and the last two. In other rows it is still 0 at the last loop, which
                // then covers the whole row.
                if (innerRow) {
                    for (; x < std::min<std::int64_t>(2, width); ++x) general(list, x, y);
                    const float* row = samples.data() + static_cast<std::size_t>(y) * stride;
                    for (; x + 2 < width; ++x) {
                        const float a = row[x - 2], b = row[x + 2], c = row[x - 2 * width], d = row[x + 2 * width];
                        // Large finite values may overflow the test; they just take the general path.
                        if (!std::isfinite((a + b) + (c + d))) {
                            // A neighbour that is infinite or not a number also makes the sum
                            // non-finite, and the general path then leaves it out of the median.
                            general(list, x, y);
                            continue;
                        }
                        const float lo1 = std::min(a, b), hi1 = std::max(a, b), lo2 = std::min(c, d),
                                    hi2 = std::max(c, d);
                        const float lowest = std::min(lo1, lo2), highest = std::max(hi1, hi2);
                        // Finds the third smallest of four without sorting, the same rank as
                        // neighbours[k / 2] for k = 4. For a, b, c, d = 1, 4, 2, 3 the lows are 1
                        // and 2 and the highs 4 and 3, giving max(2, 3) = 3.
                        const float thirdSmallest = std::max(std::max(lo1, lo2), std::min(hi1, hi2));
                        judge(list, static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x), row[x],
                              thirdSmallest, 3.0f * (highest - lowest));
                    }
                }
                for (; x < width; ++x) general(list, x, y);
            }
        }
    });
    std::size_t total = 0;
    for (const Candidates& list : found) total += list.size();
    Candidates candidates;
    candidates.reserve(total);
    for (const Candidates& list : found) candidates.insert(candidates.end(), list.begin(), list.end());
    found = {};

    // Second pass: a candidate whose surroundings are raised too is a star's
    // core and stays. Every decision is taken before any site is replaced, so
    // each sees the first pass's values only.
    constexpr std::int64_t candidatesPerChunk = 256;
    const auto chunks = static_cast<std::int64_t>((candidates.size() + candidatesPerChunk - 1) / candidatesPerChunk);
    ParallelRows::forRows(chunks, 1, CancellationToken::none, Parallelism::full, [&](std::int64_t first, std::int64_t last) {
        // The last chunk may be short: 300 candidates make 2 chunks, and the second ends at 300
        // rather than 512.
        const auto end = std::min(candidates.size(), static_cast<std::size_t>(last * candidatesPerChunk));
        for (auto k = static_cast<std::size_t>(first * candidatesPerChunk); k < end; ++k) {
            // A candidate belongs to one chunk only, so setting its flag here does not collide
            // with other threads, and the samples are only read.
            Candidate& candidate = candidates[k];
            const std::int64_t y = static_cast<std::int64_t>(candidate.index / stride);
            const std::int64_t x = static_cast<std::int64_t>(candidate.index % stride);
            // The bar scales with the candidate: a residual of 0.39 asks for more than 0.039 from
            // a neighbour. An infinite candidate sets an infinite bar, which nothing exceeds, so
            // it is replaced.
            const float limit = 0.1f * candidate.residual;
            int raised = 0;
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                const std::int64_t ny = y + dy;
                if (ny < 0 || ny >= height) continue;
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t nx = x + dx;
                    // Neighbours outside the image are skipped, not clamped, so a corner site has
                    // only three that could save it.
                    if ((dx == 0 && dy == 0) || nx < 0 || nx >= width) continue;
                    // These are immediate neighbours of other colours too, each measured against
                    // its own same-colour median, so differing colour levels do not count as
                    // raised.
                    if (residualAt(nx, ny) > limit) ++raised;
                }
            }
            // One raised neighbour is not enough to keep the site, so two adjacent hot pixels with
            // no other raised neighbours are both replaced.
            candidate.replaced = raised < 2;
        }
    });
    // Runs only after all flags are set; writing earlier would change the residuals that later
    // candidates are judged by.
    for (const Candidate& candidate : candidates)
        if (candidate.replaced) samples[candidate.index] = candidate.median;
}

}  // namespace velnor
