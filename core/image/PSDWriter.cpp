/*
 * Builds the layered document in a strict sequence: sizes are computed and checked, the header and
 * layer records are assembled in memory, then the file is streamed as that head, nine layer
 * planes, padding and three merged planes. Length fields are written before the data they
 * describe, so the size arithmetic must agree byte for byte with what is emitted later. Output
 * goes to a staged temporary file that is published after a successful close, and filesystem
 * errors while writing become `PSDWriteError`.
 */
#include "core/image/PSDWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/image/ColorProfiles.hpp"
#include "core/util/AtomicFile.hpp"

namespace velnor {

namespace fs = std::filesystem;

// Trailing full stops are stripped before one is added, so a reason that already ends in a stop
// does not produce two.
PSDWriteError PSDWriteError::fileCreationFailed(const std::string& path, const std::string& reason) {
    std::string text = "Failed to create PSD file at " + path;
    if (!reason.empty()) text += ": " + reason;
    while (!text.empty() && text.back() == '.') text.pop_back();
    return PSDWriteError(Kind::fileCreationFailed, text + ".");
}
PSDWriteError PSDWriteError::canvasTooLarge(std::int64_t width, std::int64_t height) {
    return PSDWriteError(Kind::canvasTooLarge, "The image (" + std::to_string(width) + " x " + std::to_string(height) +
                                                   ") is too large for a PSD file");
}
PSDWriteError PSDWriteError::bufferSizeMismatch(std::int64_t expected, std::int64_t combined, std::int64_t starless,
                                                std::int64_t stars) {
    return PSDWriteError(Kind::bufferSizeMismatch,
                         "PSD layer buffers do not match the canvas size: expected " + std::to_string(expected) +
                             " values, got " + std::to_string(combined) + " (combined), " + std::to_string(starless) +
                             " (starless), " + std::to_string(stars) + " (stars)");
}
PSDWriteError PSDWriteError::iccProfileUnavailable() {
    return PSDWriteError(Kind::iccProfileUnavailable, "The sRGB ICC profile is unavailable on this system");
}

namespace {

// Growing buffer that stores integers big-endian, as PSD requires, whatever the machine order:
// `u16(1039)` appends 0x04, 0x0F.
class ByteWriter {
public:
    std::vector<std::uint8_t> bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
    void text(const std::string& t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
    void raw(const std::vector<std::uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

// Pulls one channel out of interleaved RGB: pixel i of channel c sits at 3i + c, so pixel 2 of
// channel 1 is value 7. The caller must have checked that `pixels` holds 3 × `pixelCount` values.
std::vector<std::uint8_t> bigEndianPlane(const std::vector<float>& pixels, int channel, std::int64_t pixelCount) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pixelCount * 2));
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        const std::uint16_t s = quantize16(pixels[static_cast<std::size_t>(3 * i + channel)]);
        out[2 * i] = static_cast<std::uint8_t>(s >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(s);
    }
    return out;
}

// `write` may accept fewer bytes than asked, so the loop advances by what was taken until nothing
// is left. A call interrupted by a signal is retried; other errors throw with the errno code.
void writeAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write PSD file", path, std::error_code(errno, std::generic_category()));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void PSDWriter::writeLayered(const std::vector<float>& combined, const std::vector<float>& starless,
                             const std::vector<float>& stars, std::int64_t width, std::int64_t height,
                             const fs::path& url) const {
    const auto& icc = ColorProfiles::sRGB();
    if (icc.empty()) throw PSDWriteError::iccProfileUnavailable();
    if (width < 1 || height < 1 || width > maximumSide || height > maximumSide)
        throw PSDWriteError::canvasTooLarge(width, height);
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Exact size of the "Lr16" data. Nine planes of 2n bytes give 18n; the 236 covers the layer
    // count (2), three records of 60 bytes plus padded names of 12, 12 and 8 (212), nine
    // compression codes (18) and four zero bytes in the tail. Renaming, adding or removing a layer
    // changes this constant.
    const std::uint64_t content = 18 * n + 236;
    // Rounded up to a multiple of 4, with Z as the padding: one pixel gives content 254, A 256 and
    // Z 2.
    const std::uint64_t A = (content + 3) / 4 * 4;
    const std::uint64_t Z = A - content;
    // The side limit alone is not enough, as lengths are 32-bit fields: 15000 x 15000 needs about
    // 4.05 billion bytes and fits, 16000 x 16000 needs about 4.61 billion and does not. Passing
    // this check also keeps the narrowing casts of A and C below lossless.
    if (A + 20 > 0xFFFFFFFFull) throw PSDWriteError::canvasTooLarge(width, height);
    const std::uint64_t expected = 3 * n;
    if (combined.size() != expected || starless.size() != expected || stars.size() != expected)
        throw PSDWriteError::bufferSizeMismatch(static_cast<std::int64_t>(expected), static_cast<std::int64_t>(combined.size()),
                                                static_cast<std::int64_t>(starless.size()),
                                                static_cast<std::int64_t>(stars.size()));

    struct LayerSpec {
        std::string name;
        std::string blendKey;
        const std::vector<float>* pixels;
    };
    const LayerSpec layers[3] = {{"Background", "norm", &combined}, {"Starless", "norm", &starless}, {"Stars", "lddg", &stars}};
    // Length of one channel's data: a 2-byte compression code and n 16-bit samples.
    const std::uint32_t C = static_cast<std::uint32_t>(2 + 2 * n);
    const std::size_t L = icc.size();
    // Resource data is padded to an even length. The section length counts the pad byte, while the
    // resource's own length field holds the unpadded L.
    const std::size_t P = L + (L % 2);

    ByteWriter head;
    head.text("8BPS");
    head.u16(1);
    head.zeros(6);
    head.u16(3);
    head.u32(static_cast<std::uint32_t>(height));
    head.u32(static_cast<std::uint32_t>(width));
    head.u16(16);
    head.u16(3);
    head.u32(0);  // colour mode data
    // The 12 is the resource's own header: signature 4, id 2, empty name 2, length 4.
    head.u32(static_cast<std::uint32_t>(P + 12));
    head.text("8BIM");
    head.u16(1039);
    head.u16(0);  // empty name, padded
    head.u32(static_cast<std::uint32_t>(L));
    head.raw(icc);
    if (L % 2) head.u8(0);
    // The 20 counts the two zero lengths, signature, key and block length that follow this field.
    // The zero lengths leave the ordinary layer section empty, since the layers are in the "Lr16"
    // block.
    head.u32(static_cast<std::uint32_t>(A + 20));
    head.u32(0);
    head.u32(0);
    head.text("8BIM");
    head.text("Lr16");
    head.u32(static_cast<std::uint32_t>(A));
    head.u16(3);
    for (const auto& layer : layers) {
        head.u32(0);
        head.u32(0);
        head.u32(static_cast<std::uint32_t>(height));
        head.u32(static_cast<std::uint32_t>(width));
        head.u16(3);
        for (std::uint16_t c = 0; c < 3; ++c) {
            head.u16(c);
            head.u32(C);
        }
        head.text("8BIM");
        head.text(layer.blendKey);
        head.u8(255);
        head.u8(0);
        head.u8(0);
        head.u8(0);
        // Length byte plus name, rounded up to a multiple of 4: "Starless" takes 9 bytes and
        // becomes 12, "Stars" takes 6 and becomes 8.
        const std::size_t N = (1 + layer.name.size() + 3) / 4 * 4;
        // The extra 8 bytes are the two empty length fields ahead of the name.
        head.u32(static_cast<std::uint32_t>(N + 8));
        head.u32(0);
        head.u32(0);
        head.u8(static_cast<std::uint8_t>(layer.name.size()));
        head.text(layer.name);
        head.zeros(N - 1 - layer.name.size());
    }

    std::error_code ec;
    // A bare file name has an empty parent, which means the current folder.
    const fs::path parent = url.parent_path().empty() ? fs::path(".") : url.parent_path();
    if (!fs::is_directory(parent, ec))
        throw PSDWriteError::fileCreationFailed(url.string(), "The folder does not exist");
    // The temporary file is created (and locked while it is written) by the staging.
    std::optional<AtomicFile::Staged> staged;
    try {
        staged.emplace(url);
    } catch (const fs::filesystem_error& error) {
        throw PSDWriteError::fileCreationFailed(url.string(), error.code().message());
    }
    const fs::path& temp = staged->temporary();
    // No `O_CREAT`: the staging must already have made the file. `O_NOFOLLOW` makes the open fail
    // if the name is a symbolic link.
    int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PSDWriteError::fileCreationFailed(url.string(), std::generic_category().message(errno));
    try {
        writeAll(fd, head.bytes.data(), head.bytes.size(), url);
        const std::uint8_t zeroCompression[2] = {0, 0};
        // Planes must follow the order of the layer records and their channel ids, because readers
        // locate them by the recorded lengths. Converting one plane at a time keeps the extra
        // memory to 2n bytes.
        for (const auto& layer : layers)
            for (int c = 0; c < 3; ++c) {
                writeAll(fd, zeroCompression, 2, url);
                const auto plane = bigEndianPlane(*layer.pixels, c, static_cast<std::int64_t>(n));
                writeAll(fd, plane.data(), plane.size(), url);
            }
        // Z + 4 zero bytes complete the "Lr16" block to A; the last 2 are the merged image's
        // compression code, a single one for all three planes.
        std::vector<std::uint8_t> tail(static_cast<std::size_t>(Z) + 4 + 2, 0);
        writeAll(fd, tail.data(), tail.size(), url);
        for (int c = 0; c < 3; ++c) {
            const auto plane = bigEndianPlane(combined, c, static_cast<std::int64_t>(n));
            writeAll(fd, plane.data(), plane.size(), url);
        }
        const int closed = ::close(fd);
        // Reset before the result is tested, so the handlers below do not close the descriptor
        // again.
        fd = -1;
        if (closed != 0)
            throw fs::filesystem_error("cannot write PSD file", url, std::error_code(errno, std::generic_category()));
        // Reached after every write and the close have succeeded, so an incomplete document is not
        // published.
        staged->publish();
    } catch (const fs::filesystem_error& error) {
        // A write that fails part way (a full disk) names the file and the cause too;
        // the staging removes the temporary file.
        if (fd >= 0) ::close(fd);
        throw PSDWriteError::fileCreationFailed(url.string(), error.code().message());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;  // the staging removes the temporary file
    }
}

}  // namespace velnor
