/*
 * Makes files and byte strings for tests of image readers, with headers that can claim far more
 * than is stored. The FITS file gets its data by extending the file, the TIFF is put together byte
 * by byte, and the JPEG comes from libjpeg. A JPEG can then be passed on to have its claimed size
 * changed while its compressed data stays as it was.
 */
#include "tests/support/HostileFiles.hpp"

#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/support/FitsCards.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor::test {

namespace fs = std::filesystem;

void writeSparseFits(const fs::path& path, std::int64_t width, std::int64_t height, int bitpix) {
    std::string header = card("SIMPLE", "                   T") + card("BITPIX", std::to_string(bitpix)) +
                         card("NAXIS", "2") + card("NAXIS1", std::to_string(width)) +
                         card("NAXIS2", std::to_string(height)) + rawCard("END");
    header = padTo2880(header, ' ');
    writeFile(path, header);
    // A negative bitpix marks floating-point samples, and its magnitude is the width: -32 gives 4
    // bytes, 16 gives 2.
    const auto bytesPerSample = static_cast<std::uintmax_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    // The added part reads as zeros and, where the file system supports holes, takes almost no
    // disk space: 100000 x 100000 at -32 has a length of 40 GB plus the header.
    fs::resize_file(path, header.size() + static_cast<std::uintmax_t>(width) * static_cast<std::uintmax_t>(height) *
                                              bytesPerSample);
}

std::string flatJpeg(int width, int height, int components, bool progressive, bool optimize) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // Must be set before the compressor is created. The standard handler ends the process on a
    // fatal error instead of throwing.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer, and this function has to free it.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the input colour space set above, and resets the other parameters, so quality,
    // progression and coding are chosen after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    info.optimize_coding = optimize ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    // Every row is the same flat value, so one buffer serves them all.
    std::vector<unsigned char> row(static_cast<std::size_t>(width * components), 40);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Buffer and size are final only after this call.
    jpeg_finish_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    // Destroying the compressor does not release the memory destination's buffer.
    std::free(buffer);
    return bytes;
}

std::string withClaimedSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
    // Walk the marker segments after SOI to the frame header (SOF0 to SOF2).
    std::size_t at = 2;
    // The bound covers the whole size field, which ends at offset 8 from the marker.
    while (at + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
            static_cast<unsigned char>(jpeg[at + 3]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            // The frame header holds the height before the width, high byte first: a height of 600
            // is written as 02 58.
            jpeg[at + 5] = static_cast<char>(height >> 8);
            jpeg[at + 6] = static_cast<char>(height & 0xFF);
            jpeg[at + 7] = static_cast<char>(width >> 8);
            jpeg[at + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
        // The length counts its own two bytes but not the two of the marker: a segment at 2 with
        // length 16 is followed by one at 20.
        at += 2 + length;
    }
    throw std::runtime_error("no frame header in the JPEG");
}

// Entries are written in the order given, and TIFF wants them in ascending tag order, so the
// caller must sort them.
std::string tiffBytes(std::vector<std::array<std::uint32_t, 3>> entries, std::uint32_t dataOffsetTag,
                      const std::string& data) {
    std::string out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](std::uint32_t v) { out += {char(v & 0xFF), char((v >> 8) & 0xFF)}; };
    const auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    // The data follows the 8-byte header, the entry count, 12 bytes per entry and the
    // next-directory offset: two entries put it at 38.
    const std::uint32_t dataOffset = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [tag, type, value] : entries) {
        put16(tag);
        put16(type);
        put32(1);
        // The value passed for this tag is ignored, since the offset depends on the number of
        // entries.
        const std::uint32_t v = tag == dataOffsetTag ? dataOffset : value;
        // A 16-bit value stands in the first half of the 4-byte field, and its upper bits are
        // dropped.
        if (type == 3) {
            put16(v);
            put16(0);
        } else {
            put32(v);
        }
    }
    // A zero offset marks the last directory.
    put32(0);
    return out + data;
}

}  // namespace velnor::test
