/*
 * Develops camera RAW bytes into linear sRGB floats with LibRaw, copies out a file's embedded
 * preview and works out which chromaticity its white balance treats as neutral. These three paths
 * share one LibRaw processor and the same cycle: clear the cancel flag, configure, open a bounded
 * stream under a time limit, copy the result out, recycle. Because of that shared processor, calls
 * on one decoder must not overlap. Failures inside LibRaw, timeouts and exceptions come back as an
 * empty result, and the recycling at the end leaves the processor ready for the next file.
 */
#include "core/image/RawDecoder.hpp"

#include "core/image/PictureBudget.hpp"

#include <libraw/libraw.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velnor {

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Linear sRGB (D65) to CIE XYZ and back.
constexpr Matrix3 srgbToXYZ = {{{0.4124564, 0.3575761, 0.1804375},
                                {0.2126729, 0.7151522, 0.0721750},
                                {0.0193339, 0.1191920, 0.9503041}}};
constexpr Matrix3 xyzToSRGB = {{{3.2404542, -1.5371385, -0.4985314},
                                {-0.9692660, 1.8760108, 0.0415560},
                                {0.0556434, -0.2040259, 1.0572252}}};

// Treats `v` as a column vector, so in nested calls the innermost matrix is applied first.
std::array<double, 3> times(const Matrix3& m, const std::array<double, 3>& v) {
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return out;
}

// The adjugate divided by the determinant. A matrix that is singular or nearly so, such as one of
// all zeros, gives nothing, as does one holding NaN or infinity.
std::optional<Matrix3> inverse(const Matrix3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
    Matrix3 r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// NaN, infinity, zero and negatives all fail, so a value that passes can be used as a divisor.
bool positive(double v) { return std::isfinite(v) && v > 0; }

// The camera matrix of an opened file: daylight-balanced camera values to linear sRGB.
Matrix3 cameraToSRGB(const libraw_data_t& data) {
    // LibRaw's matrix has a fourth column for a fourth camera colour. It is left out here, which
    // is why callers check for exactly three colours before relying on the result.
    Matrix3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = data.color.rgb_cam[i][j];
    return m;
}

// Daylight multipliers of an opened file (1 where the file has none).
std::array<double, 3> daylight(const libraw_data_t& data) {
    std::array<double, 3> pre{};
    for (int c = 0; c < 3; ++c) pre[c] = positive(data.color.pre_mul[c]) ? data.color.pre_mul[c] : 1.0;
    return pre;
}

// Camera multipliers that make the given chromaticity neutral, green = 1.
std::optional<std::array<double, 3>> multipliersFor(const libraw_data_t& data, Chromaticity neutral) {
    // Checked before dividing by y below. The result is empty rather than an error, and the caller
    // then stays with the file's own balance.
    if (data.idata.colors != 3 || !positive(neutral.y) || !std::isfinite(neutral.x)) return std::nullopt;
    // Chromaticity to XYZ at luminance 1. For D65, x = 0.3127 and y = 0.3290 give about (0.950, 1,
    // 1.089), which `xyzToSRGB` takes to roughly (1, 1, 1).
    const std::array<double, 3> xyz = {neutral.x / neutral.y, 1.0, (1.0 - neutral.x - neutral.y) / neutral.y};
    const auto toCamera = inverse(cameraToSRGB(data));
    if (!toCamera) return std::nullopt;
    const auto balanced = times(*toCamera, times(xyzToSRGB, xyz));
    const auto pre = daylight(data);
    std::array<double, 3> mul{};
    for (int c = 0; c < 3; ++c) {
        // A chromaticity the camera matrix maps to a zero or negative channel has no usable
        // multiplier.
        if (!positive(balanced[c])) return std::nullopt;
        // `balanced` already has the daylight multipliers in it, so dividing them by it gives the
        // factors for unbalanced sensor values. `neutralChromaticity` runs the same relation
        // backwards.
        mul[c] = pre[c] / balanced[c];
    }
    // Green goes last because it is the divisor: (2, 4, 3) becomes (0.5, 1, 0.75). Were it divided
    // first, it would be 1 and the other two would stay unscaled.
    for (int c : {0, 2, 1}) mul[c] /= mul[1];
    return mul;
}

// A memory stream that refuses to run on past the end of the file: reads
// beyond the end are counted, and once they exceed the allowance the decode
// is ended as a truncated file (LibRaw turns the exception into an error code).
class BoundedStream : public LibRaw_buffer_datastream {
public:
    // The bytes are not copied, so they must stay alive for as long as LibRaw may read from the
    // stream.
    BoundedStream(std::span<const std::uint8_t> bytes)
        : LibRaw_buffer_datastream(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) {}

    // While identifying a file, metadata offsets may point anywhere: reads past
    // the end are tolerated but bounded. While unpacking, the sensor data must
    // be there.
    void beginStrict() {
        // The count starts afresh, so misses tolerated while identifying the file do not use up
        // the smaller allowance.
        missing_ = 0;
        allowance_ = strictAllowance;
    }
    std::uint64_t missing() const { return missing_; }

    int read(void* ptr, size_t size, size_t count) override {
        const int got = LibRaw_buffer_datastream::read(ptr, size, count);
        const std::uint64_t wanted = static_cast<std::uint64_t>(size) * count;
        // LibRaw counts items, not bytes: with size 2 and count 100, a return of 40 means 80 bytes
        // delivered and 120 missing. A negative return counts as nothing delivered.
        const std::uint64_t delivered = static_cast<std::uint64_t>(got < 0 ? 0 : got) * size;
        if (delivered < wanted) note(wanted - delivered);
        return got;
    }
    int get_char() override {
        const int c = LibRaw_buffer_datastream::get_char();
        if (c < 0) note(1);
        return c;
    }

    // The total tolerated after `beginStrict`, summed over all reads: the 4097th missing byte ends
    // the decode.
    static constexpr std::uint64_t strictAllowance = 4096;

private:
    void note(std::uint64_t bytes) {
        missing_ += bytes;
        if (missing_ > allowance_) throw LIBRAW_EXCEPTION_IO_EOF;
    }
    std::uint64_t missing_ = 0;
    // 16 MiB, in force from construction until `beginStrict` is called.
    std::uint64_t allowance_ = 1u << 24;
};

// Stops a decode that runs past the time limit through LibRaw's cancel flag.
class Watchdog {
public:
    Watchdog(LibRaw& raw, std::chrono::seconds limit)
        : thread_([this, &raw, limit] {
              std::unique_lock lock(mutex_);
              // The predicate covers spurious wake-ups and a destructor that sets `done_` before
              // this thread starts waiting. Only a real timeout yields false and raises the flag.
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) raw.setCancelFlag();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        // After the join the thread can no longer touch the processor, so a cancel flag cleared
        // later stays cleared.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Declared last on purpose: members are initialised in declaration order, and the thread uses
    // the mutex, the condition and `done_` as soon as it starts.
    std::thread thread_;
};

// LibRaw calls this on damaged data and may still carry on and report success, so the flag has to
// be checked besides the return codes.
void noteDataError(void* data, const char*, const int) { static_cast<std::atomic<bool>*>(data)->store(true); }

// Parameters survive `recycle`, so every one that a caller changes afterwards is set again here.
// The handler keeps a pointer to the caller's local flag, which is why this runs before each open.
void configure(LibRaw& raw, std::atomic<bool>& dataError) {
    raw.set_dataerror_handler(noteDataError, &dataError);
    auto& p = raw.imgdata.params;
    p.output_color = 1;  // sRGB primaries
    p.gamm[0] = 1.0;     // linear transfer
    p.gamm[1] = 1.0;
    // Without this LibRaw would stretch brightness by the picture's histogram, and values would no
    // longer be comparable between frames.
    p.no_auto_bright = 1;
    p.bright = 1.0f;
    p.user_flip = 0;  // stored pixel order
    p.half_size = 0;
    p.four_color_rgb = 0;
    p.output_bps = 16;
    p.highlight = 0;
    p.use_auto_wb = 0;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    p.no_auto_scale = 0;
    p.med_passes = 0;
    p.threshold = 0.0f;
    p.fbdd_noiserd = 0;
    p.exp_correc = 0;
    // Zeros mean no user multipliers; they clear those left by an earlier file developed to a
    // given neutral.
    p.user_mul[0] = p.user_mul[1] = p.user_mul[2] = p.user_mul[3] = 0.0f;
}

}  // namespace

RawDecoder::RawDecoder() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {}
RawDecoder::~RawDecoder() = default;

// Half-size, turned upright and with the as-shot balance. The full frame's size travels with the
// picture, since the reduced one no longer tells it.
std::optional<RawDecoder::Reduced> RawDecoder::developReduced(std::span<const std::uint8_t> bytes) {
    return developWith(bytes, std::nullopt, true);
}

std::optional<ImageBuffer> RawDecoder::develop(std::span<const std::uint8_t> bytes,
                                               const std::optional<Chromaticity>& neutralChromaticity,
                                               std::string* refusal) {
    auto picture = developWith(bytes, neutralChromaticity, false, refusal);
    if (!picture) return std::nullopt;
    return std::move(picture->image);
}

// Common path of `develop` and `developReduced`. `refusal` is written only when the memory budget
// turns the file down; every other failure leaves it untouched.
std::optional<RawDecoder::Reduced> RawDecoder::developWith(std::span<const std::uint8_t> bytes,
                                                           const std::optional<Chromaticity>& neutralChromaticity,
                                                           bool reduced, std::string* refusal) {
    if (bytes.size() < 16) return std::nullopt;
    LibRaw& raw = *raw_;
    std::atomic<bool> dataError{false};
    BoundedStream stream(bytes);
    std::optional<Reduced> result;
    libraw_processed_image_t* picture = nullptr;
    raw.clearCancelFlag();
    configure(raw, dataError);
    if (reduced) {
        // Each 2 × 2 block of sensor samples becomes one pixel, without interpolation.
        raw.imgdata.params.half_size = 1;
        raw.imgdata.params.user_flip = -1;  // the file's own orientation
    }
    try {
        // Lives inside the `try` block, so it is joined on both the normal and the exception path
        // before the cancel flag is cleared below.
        Watchdog watchdog(raw, timeLimit);
        if (raw.open_datastream(&stream) == LIBRAW_SUCCESS && raw.imgdata.sizes.width > 0 &&
            raw.imgdata.sizes.height > 0) {
            if (neutralChromaticity) {
                // When no multipliers can be derived, the as-shot balance set by `configure` stays
                // in force.
                if (const auto mul = multipliersFor(raw.imgdata, *neutralChromaticity)) {
                    auto& p = raw.imgdata.params;
                    for (int c = 0; c < 3; ++c) p.user_mul[c] = static_cast<float>((*mul)[c]);
                    // The fourth entry belongs to the second green of a Bayer pattern and must
                    // match the first.
                    p.user_mul[3] = p.user_mul[1];
                    p.use_camera_wb = 0;  // the as-shot balance would override the given one
                }
            }
            // The upright full frame, taken before processing can touch the sizes.
            const auto& sizes = raw.imgdata.sizes;
            // Bit 4 of LibRaw's flip code marks a turn that swaps the sides: a 6000 × 4000 file
            // with flip 6 is 4000 × 6000 upright, while flip 3, a half turn, keeps its sides.
            const bool turned = (sizes.flip & 4) != 0;
            const std::int64_t fullWidth = turned ? sizes.height : sizes.width;
            const std::int64_t fullHeight = turned ? sizes.width : sizes.height;
            // The sensor data, the library's four samples a pixel, its 16-bit
            // picture and the floats made from it must fit the memory at hand.
            const std::uint64_t bytesPerPixel = reduced ? 12 : 2 + 8 + 6 + 12;
            // Counted over the whole sensor area, margins included. At 28 bytes a pixel, a 6000 ×
            // 4000 sensor needs 672 MB.
            const bool fits = PictureBudget::fits(static_cast<std::uint64_t>(sizes.raw_width),
                                                  static_cast<std::uint64_t>(sizes.raw_height), bytesPerPixel);
            if (!fits && refusal) *refusal = PictureBudget::tooLarge(fullWidth, fullHeight);
            stream.beginStrict();
            int error = LIBRAW_SUCCESS;
            // The order matters: a picture over budget is never unpacked, and the data flag is
            // checked after each stage because damage can be reported without an error code.
            if (fits && raw.unpack() == LIBRAW_SUCCESS && !dataError && raw.dcraw_process() == LIBRAW_SUCCESS && !dataError)
                picture = raw.dcraw_make_mem_image(&error);
            if (picture && error == LIBRAW_SUCCESS && picture->type == LIBRAW_IMAGE_BITMAP && picture->bits == 16 &&
                (picture->colors == 3 || picture->colors == 1) && picture->width > 0 && picture->height > 0) {
                // Widened to 64 bits because `n * 3` can pass the 32-bit range for the largest
                // sizes these fields hold.
                const std::int64_t w = picture->width, h = picture->height;
                ImageBuffer image(w, h);
                const auto* samples = reinterpret_cast<const std::uint16_t*>(picture->data);
                constexpr float scale = 1.0f / 65535.0f;
                const std::int64_t n = w * h;
                if (picture->colors == 3) {
                    for (std::int64_t i = 0; i < n * 3; ++i) image.pixels[i] = samples[i] * scale;
                } else {
                    // A one-colour picture is repeated in all three channels, as the image buffer
                    // holds three floats a pixel.
                    for (std::int64_t i = 0; i < n; ++i)
                        image.pixels[i * 3] = image.pixels[i * 3 + 1] = image.pixels[i * 3 + 2] = samples[i] * scale;
                }
                result = Reduced{std::move(image), fullWidth, fullHeight};
            }
        }
    } catch (...) {
        // Also reached when allocating the image fails, so running out of memory here looks like
        // any other undecodable file.
        result.reset();
    }
    // Allocated by LibRaw apart from the processor, so `recycle` would not free it. The pointer is
    // declared outside the `try` block so that this also happens after an exception.
    if (picture) LibRaw::dcraw_clear_mem(picture);
    // Must come before `stream` goes out of scope, since the processor refers to it while a file
    // is open.
    raw.recycle();
    raw.clearCancelFlag();
    if (dataError) return std::nullopt;
    return result;
}

// Only the thumbnail is unpacked, never the sensor data. The preview is returned as stored, with
// the orientation to apply to it and the upright size of the full picture.
std::optional<RawDecoder::EmbeddedPreview> RawDecoder::embeddedPreview(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return std::nullopt;
    LibRaw& raw = *raw_;
    std::atomic<bool> dataError{false};
    BoundedStream stream(bytes);
    std::optional<EmbeddedPreview> result;
    libraw_processed_image_t* picture = nullptr;
    raw.clearCancelFlag();
    configure(raw, dataError);
    try {
        Watchdog watchdog(raw, timeLimit);
        if (raw.open_datastream(&stream) == LIBRAW_SUCCESS && raw.imgdata.sizes.width > 0 &&
            raw.imgdata.sizes.height > 0) {
            const auto& sizes = raw.imgdata.sizes;
            const bool turned = (sizes.flip & 4) != 0;
            EmbeddedPreview preview;
            preview.fullWidth = turned ? sizes.height : sizes.width;
            preview.fullHeight = turned ? sizes.width : sizes.height;
            // LibRaw's flip code back to the EXIF orientation it was read from.
            static constexpr int orientationOfFlip[8] = {1, 2, 4, 3, 5, 8, 6, 7};
            // The mask keeps the index inside the table: flip 3 gives orientation 3, flip 5 gives
            // 8 and flip 6 gives 6.
            preview.orientation = orientationOfFlip[sizes.flip & 7];
            stream.beginStrict();
            int error = LIBRAW_SUCCESS;
            if (raw.unpack_thumb() == LIBRAW_SUCCESS && !dataError) picture = raw.dcraw_make_mem_thumb(&error);
            if (picture && error == LIBRAW_SUCCESS && picture->data_size > 0) {
                const auto* data = picture->data;
                if (picture->type == LIBRAW_IMAGE_JPEG) {
                    preview.format = EmbeddedPreview::Format::jpeg;
                    // The JPEG stream is copied undecoded, so the preview's own width and height
                    // are not filled in here.
                    preview.data.assign(data, data + picture->data_size);
                    result = std::move(preview);
                } else if (picture->type == LIBRAW_IMAGE_BITMAP && picture->bits == 8 && picture->colors == 3 &&
                           picture->width > 0 && picture->height > 0 &&
                           picture->data_size ==
                               std::uint64_t{picture->width} * picture->height * 3u) {
                    // Reached only when the length matches the dimensions exactly, for example
                    // 57600 bytes for 160 × 120, so rows can be indexed without padding.
                    preview.format = EmbeddedPreview::Format::rgb8;
                    preview.width = picture->width;
                    preview.height = picture->height;
                    preview.data.assign(data, data + picture->data_size);
                    result = std::move(preview);
                }
            }
        }
    } catch (...) {
        result.reset();
    }
    if (picture) LibRaw::dcraw_clear_mem(picture);
    raw.recycle();
    raw.clearCancelFlag();
    if (dataError) return std::nullopt;
    return result;
}

// Needs only the file's metadata: nothing is unpacked, so the stream keeps its wider allowance
// throughout.
std::optional<Chromaticity> RawDecoder::neutralChromaticity(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return std::nullopt;
    LibRaw& raw = *raw_;
    std::atomic<bool> dataError{false};
    BoundedStream stream(bytes);
    std::optional<Chromaticity> result;
    raw.clearCancelFlag();
    configure(raw, dataError);
    try {
        Watchdog watchdog(raw, timeLimit);
        if (raw.open_datastream(&stream) == LIBRAW_SUCCESS && raw.imgdata.sizes.width > 0 &&
            raw.imgdata.sizes.height > 0 && raw.imgdata.idata.colors == 3) {
            const auto& color = raw.imgdata.color;
            std::array<double, 3> mul{};
            // All three must be usable; otherwise the daylight set replaces them as a whole, as
            // mixing the two would give a false balance.
            const bool asShot = positive(color.cam_mul[0]) && positive(color.cam_mul[1]) && positive(color.cam_mul[2]);
            const auto pre = daylight(raw.imgdata);
            for (int c = 0; c < 3; ++c) mul[c] = asShot ? color.cam_mul[c] : pre[c];
            // The neutral in camera units, balanced for daylight, then through the matrix.
            std::array<double, 3> balanced{};
            // If the as-shot multipliers equal the daylight ones, this is (1, 1, 1). A red
            // multiplier twice the daylight one gives 0.5: the light held less red.
            for (int c = 0; c < 3; ++c) balanced[c] = pre[c] / mul[c];
            const auto xyz = times(srgbToXYZ, times(cameraToSRGB(raw.imgdata), balanced));
            const double sum = xyz[0] + xyz[1] + xyz[2];
            // Dividing by the sum cancels the multipliers' overall scale, so they need not be
            // normalised to green first.
            if (positive(sum) && positive(xyz[1])) result = Chromaticity{xyz[0] / sum, xyz[1] / sum};
        }
    } catch (...) {
        result.reset();
    }
    raw.recycle();
    raw.clearCancelFlag();
    return result;
}

}  // namespace velnor
