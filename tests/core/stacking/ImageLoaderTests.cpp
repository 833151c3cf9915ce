#include "core/stacking/ImageLoader.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/image/ColorProfiles.hpp"
#include "core/image/FITSFrameReader.hpp"
#include "core/image/PictureBudget.hpp"
#include "core/image/TIFFWriter.hpp"
#include "tests/support/DngWriter.hpp"
#include "tests/support/FitsFileWriter.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/PeakMemory.hpp"
#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

using test::TempDir;
using test::tiffBytes;

ImageLoader plainLoader(std::optional<Chromaticity> neutral = std::nullopt) {
    return ImageLoader(std::nullopt, std::nullopt, neutral, std::nullopt);
}

test::DngSpec greyDng(std::int64_t width, std::int64_t height, double level) {
    test::DngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.mosaic = test::neutralMosaic(spec, [&](std::int64_t, std::int64_t, int) { return level; });
    return spec;
}

double channelMean(const ImageBuffer& image, int channel) {
    double sum = 0;
    for (std::int64_t i = 0; i < image.pixelCount(); ++i) sum += image.pixels[i * 3 + channel];
    return sum / static_cast<double>(image.pixelCount());
}

std::string messageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ImageLoadError& e) {
        return e.what();
    }
    return "(no ImageLoadError)";
}

// An 8- or 16-bit RGB PNG of one colour, optionally with an ICC profile.
void writePng(const std::filesystem::path& path, int bits, std::uint16_t value,
              const std::vector<std::uint8_t>& icc = {}, bool interlaced = false) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    const int width = 5, height = 3;
    png_set_IHDR(png, info, width, height, bits, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!icc.empty()) png_set_iCCP(png, info, "profile", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width * 3 * bits / 8));
    for (int i = 0; i < width * 3; ++i) {
        if (bits == 8) {
            row[i] = static_cast<std::uint8_t>(value);
        } else {
            row[i * 2] = static_cast<std::uint8_t>(value >> 8);  // PNG samples are big-endian
            row[i * 2 + 1] = static_cast<std::uint8_t>(value & 0xFF);
        }
    }
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

TEST(ImageLoader, DngDevelopsToNeutralLinearGreyWithoutBrighteningOrTurning) {
    TempDir dir;
    auto spec = greyDng(64, 40, 0.5);
    spec.orientation = 6;  // a viewer would turn it; the loader keeps the stored order
    test::writeDng(dir / "grey.dng", spec);
    const ImageBuffer image = plainLoader().load(dir / "grey.dng", CancellationToken::none);
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 40);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) ASSERT_NEAR(image.pixels[i], 0.5, 0.02) << "sample " << i;
}

TEST(ImageLoader, DngKeepsItsLeftToRightStructure) {
    TempDir dir;
    test::DngSpec spec;
    spec.width = 48;
    spec.height = 32;
    // Left half dim, right half bright: a turn or flip would move the edge.
    spec.mosaic = test::neutralMosaic(spec, [](std::int64_t x, std::int64_t, int) { return x < 24 ? 0.1 : 0.6; });
    spec.orientation = 3;
    test::writeDng(dir / "edge.dng", spec);
    const ImageBuffer image = plainLoader().load(dir / "edge.dng", CancellationToken::none);
    ASSERT_EQ(image.width, 48);
    EXPECT_NEAR(image.pixels[image.index(4, 16) + 1], 0.1, 0.01);
    EXPECT_NEAR(image.pixels[image.index(44, 16) + 1], 0.6, 0.02);
}

TEST(ImageLoader, FilesThatAreNoImageFailWithCannotOpen) {
    TempDir dir;
    test::writeFile(dir / "x.cr2", "this is a text file, not a camera RAW\n");
    test::writeFile(dir / "noise.nef", std::string(4096, '\x5a'));
    test::writeFile(dir / "empty.arw", "");
    auto spec = greyDng(64, 40, 0.5);
    test::writeDng(dir / "whole.dng", spec);
    const std::string whole = test::readFile(dir / "whole.dng");
    test::writeFile(dir / "cut.dng", whole.substr(0, whole.size() / 2));  // sensor data cut in half
    test::writeFile(dir / "head.dng", whole.substr(0, 200));
    ASSERT_EQ(::mkfifo((dir / "pipe.dng").c_str(), 0600), 0);  // must not block the load
    std::filesystem::create_directory(dir / "folder.dng");

    for (const std::string name :
         {"x.cr2", "noise.nef", "empty.arw", "cut.dng", "head.dng", "pipe.dng", "folder.dng", "missing.dng"}) {
        // A raw file cut before its directory is known to be cut short, and says so.
        const bool cut = name == "cut.dng" || name == "head.dng";
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / name, CancellationToken::none); }),
                  "Cannot open image: " + name + (cut ? ": the file ends before its picture data does." : ""));
    }
    // The loader stays usable after failures.
    EXPECT_EQ(plainLoader().load(dir / "whole.dng", CancellationToken::none).width, 64);
}

TEST(ImageLoader, MasterTiffLoadsBackUnchanged) {
    TempDir dir;
    const ImageBuffer master(3, 2, {-0.5f, 0.0f, 7.25f, 1.0f, 0.25f, 1e-6f, 3.5f, -2.0f, 0.125f,
                                    0.5f, 100.0f, 0.75f, 0.0f, 0.0f, 1.0f, 2.0f, 0.3f, 0.9f});
    TIFFWriter().writeLinear32F(master, dir / "master.tif");
    const ImageBuffer back = plainLoader().load(dir / "master.tif", CancellationToken::none);
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    EXPECT_EQ(std::memcmp(back.pixels.data(), master.pixels.data(), master.pixels.size() * sizeof(float)), 0);
}

struct PictureCase {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
    float expected;  // linear value of every sample
    float tolerance;
};

TEST(ImageLoader, PicturesAreBroughtToLinearLight) {
    const float srgb128 = 0.2158605f;  // sRGB code 128 of 255 in linear light
    const std::vector<PictureCase> cases = {
        {"p8.png", [](const auto& p) { writePng(p, 8, 128); }, srgb128, 1e-5f},
        {"p16.png", [](const auto& p) { writePng(p, 16, 32896); }, srgb128, 1e-5f},
        {"linear.png", [](const auto& p) { writePng(p, 16, 32768, ColorProfiles::linearSRGB()); }, 0.5f, 2e-3f},
        {"s.jpg",
         [](const auto& p) {
             TIFFWriter().writeStretched(std::vector<float>(12 * 8 * 3, 128.0f / 255.0f), 12, 8, p, PictureType::jpeg);
         },
         srgb128, 0.01f},
        {"s16.tif",
         [](const auto& p) {
             TIFFWriter().writeStretched(std::vector<float>(4 * 2 * 3, 0.5f), 4, 2, p, PictureType::tiff);
         },
         0.2140411f, 2e-3f},
        {"linear16.tif",
         [](const auto& p) { TIFFWriter().writeLinear(ImageBuffer(4, 2, std::vector<float>(24, 0.25f)), p); }, 0.25f,
         2e-3f},
    };
    TempDir dir;
    for (const auto& c : cases) {
        c.write(dir / c.name);
        const ImageBuffer image = plainLoader().load(dir / c.name, CancellationToken::none);
        ASSERT_GT(image.pixelCount(), 0) << c.name;
        for (float v : image.pixels) ASSERT_NEAR(v, c.expected, c.tolerance) << c.name;
    }
}

TEST(ImageLoader, CutPicturesFailWithCannotOpen) {
    TempDir dir;
    writePng(dir / "a.png", 16, 1000);
    TIFFWriter().writeStretched(std::vector<float>(64 * 64 * 3, 0.3f), 64, 64, dir / "b.jpg", PictureType::jpeg);
    // Interlaced: the decoder gives up inside the whole-picture read, and leaves nothing allocated behind.
    writePng(dir / "c.png", 16, 1000, {}, true);
    for (const std::string name : {"a.png", "b.jpg", "c.png"}) {
        const std::string bytes = test::readFile(dir / name);
        test::writeFile(dir / ("cut-" + name), bytes.substr(0, bytes.size() * 2 / 3));
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / ("cut-" + name), CancellationToken::none); }),
                  "Cannot open image: cut-" + name);
    }
}

std::uint32_t crc32Of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    };
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32Of(type + data));
}

// A PNG whose header claims width × height 8-bit RGB pixels but whose picture
// data is one stored block of five zero bytes.
std::string claimingPng(std::uint32_t width, std::uint32_t height) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
    };
    const std::string header = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
    const std::string zlib = {0x78, 0x01, 0x01, 0x05, 0x00, char(0xFA), char(0xFF), 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x01};
    return std::string{char(0x89), 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + pngChunk("IHDR", header) +
           pngChunk("IDAT", zlib) + pngChunk("IEND", "");
}

using test::peakResidentBytes;

TEST(ImageLoader, PicturesClaimingMoreThanTheyHoldFailWithoutAllocatingTheClaim) {
    using Entries = std::vector<std::array<std::uint32_t, 3>>;
    const Entries floatRGB = {{256, 4, 16384}, {257, 4, 16384}, {258, 3, 32},   {259, 3, 1},     {262, 3, 2},
                              {273, 4, 0},     {277, 3, 3},     {278, 4, 16384}, {279, 4, 8},   {284, 3, 1},
                              {339, 3, 3}};
    const Entries greyLZW = {{256, 4, 16000}, {257, 4, 16000}, {258, 3, 8},     {259, 3, 5}, {262, 3, 1},
                             {273, 4, 0},     {277, 3, 1},     {278, 4, 16000}, {279, 4, 8}};
    const Entries tooManyPixels = {{256, 4, 65000}, {257, 4, 65000}, {258, 3, 8}, {259, 3, 1},
                                   {262, 3, 1},     {273, 4, 0},     {277, 3, 1}, {278, 4, 65000}, {279, 4, 8}};
    const std::vector<std::pair<std::string, std::string>> files = {
        {"float.tif", tiffBytes(floatRGB, 273, std::string(8, '\0'))},
        {"lzw.tif", tiffBytes(greyLZW, 273, std::string(8, '\x80'))},
        {"wide.tif", tiffBytes(tooManyPixels, 273, std::string(8, '\0'))},
        {"huge.png", claimingPng(16384, 16384)},
    };
    TempDir dir;
    for (const auto& file : files) {
        const std::string& name = file.first;
        test::writeFile(dir / name, file.second);
        const std::int64_t before = peakResidentBytes();
        // Uncompressed samples take what they claim: the float picture's file is cut short.
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / name, CancellationToken::none); }),
                  "Cannot open image: " + name +
                      (name == "float.tif" ? ": the file ends before its picture data does." : ""));
        // Decoding what the file holds takes next to nothing; the claim would be gigabytes.
        EXPECT_LT(peakResidentBytes() - before, std::int64_t{256} << 20) << name;
    }
    EXPECT_LT(files.back().second.size(), 80u);
}

// A JPEG's header is believed only as far as its compressed data can code:
// a few hundred bytes claiming 11000 × 11000 pixels are refused before the
// picture is allocated, while the leanest sound codings of a flat picture load.
TEST(ImageLoader, JpegsClaimingMoreThanTheirDataCanCodeFailWithCannotOpen) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"progressive.jpg", test::withClaimedSize(test::flatJpeg(16, 16, 1, true, false), 11000, 11000)},
        {"baseline.jpg", test::withClaimedSize(test::flatJpeg(16, 16, 3, false, true), 32784, 2320)},
    };
    for (const auto& file : hostile) {
        // Plain references, not structured bindings, so that the lambda below can capture them.
        const std::string& name = file.first;
        const std::string& bytes = file.second;
        EXPECT_LT(bytes.size(), 1000u) << name;
        test::writeFile(dir / name, bytes);
        const std::int64_t before = peakResidentBytes();
        EXPECT_EQ(messageOf([&] { plainLoader().load(dir / name, CancellationToken::none); }),
                  "Cannot open image: " + name);
        EXPECT_LT(peakResidentBytes() - before, std::int64_t{64} << 20) << name;
    }
    // About four 8 × 8 blocks per stored byte: as lean as Huffman-coded pictures come.
    const float grey = static_cast<float>(std::pow((40 / 255.0 + 0.055) / 1.055, 2.4));
    for (const int components : {1, 3}) {
        const std::string bytes = test::flatJpeg(2048, 1536, components, components == 3, true);
        EXPECT_GT(2048.0 * 1536 / 64 / static_cast<double>(bytes.size()), components == 1 ? 3.5 : 2.4) << components;
        test::writeFile(dir / "lean.jpg", bytes);
        const ImageBuffer image = plainLoader().load(dir / "lean.jpg", CancellationToken::none);
        EXPECT_EQ(image.width, 2048);
        EXPECT_EQ(image.height, 1536);
        EXPECT_NEAR(image.pixels[image.index(1000, 700) + 1], grey, 2e-3) << components;
    }
}

// A picture of `width` × `height` blank pixels through libpng or libtiff
// ("deflate.tif": 32-bit float RGB strips compressed with deflate): a small
// file of a large picture.
void writeBlankPicture(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    if (path.extension() == ".png") {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<std::uint8_t> row(std::size_t{width} * 3, 0);
        for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return;
    }
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<float> row(std::size_t{width} * 3, 0.0f);
    for (std::uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
}

// A picture that is refused for a cause the loader knows gets that cause in
// its message: a tiled TIFF, a TIFF whose strip runs past the end of the
// file, a master cut short before its directory (which follows the picture
// data), and pictures whose decoded size is beyond the memory budget however
// small their files are (a JPEG padded out to pass the check of its data, a
// deflate float TIFF, a PNG). Within the budget the same files load.
TEST(ImageLoader, RefusalsNameTheirCause) {
    TempDir dir;
    using Entries = std::vector<std::array<std::uint32_t, 3>>;
    const Entries tiled = {{256, 4, 16}, {257, 4, 16}, {258, 3, 8},  {259, 3, 1},  {262, 3, 1},
                           {277, 3, 1},  {322, 4, 16}, {323, 4, 16}, {324, 4, 0}, {325, 4, 256}};
    const Entries cut = {{256, 4, 64}, {257, 4, 64}, {258, 3, 8},  {259, 3, 1},
                         {262, 3, 1},  {273, 4, 0},  {277, 3, 1}, {278, 4, 64}, {279, 4, 64 * 64}};
    test::writeFile(dir / "tiled.tif", tiffBytes(tiled, 324, std::string(256, '\x40')));
    test::writeFile(dir / "cut.tif", tiffBytes(cut, 273, std::string(1000, '\x40')));
    TIFFWriter().writeLinear32F(ImageBuffer(64, 64, std::vector<float>(64 * 64 * 3, 0.25f)), dir / "master.tif");
    const std::string master = test::readFile(dir / "master.tif");
    test::writeFile(dir / "end.tif", master.substr(0, master.size() * 2 / 3));
    test::writeFile(dir / "padded.jpg",
                    test::withClaimedSize(test::flatJpeg(16, 16, 1, false, false), 11000, 11000) +
                        std::string(250'000, '\0'));
    writeBlankPicture(dir / "deflate.tif", 1024, 1024);
    writeBlankPicture(dir / "blank.png", 2048, 1024);
    for (const char* name : {"padded.jpg", "deflate.tif", "blank.png"})
        EXPECT_LT(std::filesystem::file_size(dir / name), 300'000u) << name;

    const std::string large = " pixels need more memory than is available.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tiled.tif", "Cannot open image: tiled.tif: tiled TIFF pictures are not supported."},
        {"cut.tif", "Cannot open image: cut.tif: the file ends before its picture data does."},
        {"end.tif", "Cannot open image: end.tif: the file ends before its picture data does."},
        {"padded.jpg", "Cannot open image: padded.jpg: its 11000 \u00D7 11000" + large},
        {"deflate.tif", "Cannot open image: deflate.tif: its 1024 \u00D7 1024" + large},
        {"blank.png", "Cannot open image: blank.png: its 2048 \u00D7 1024" + large},
    };
    {
        const PictureBudget::Scoped budget(std::int64_t{8} << 20);
        for (const auto& c : cases) {
            const std::string& name = c.first;
            const std::int64_t before = peakResidentBytes();
            EXPECT_EQ(messageOf([&] { plainLoader().load(dir / name, CancellationToken::none); }), c.second);
            EXPECT_LT(peakResidentBytes() - before, std::int64_t{64} << 20) << name;
        }
    }
    const PictureBudget::Scoped budget(std::int64_t{256} << 20);
    for (const char* name : {"deflate.tif", "blank.png"})
        EXPECT_GT(plainLoader().load(dir / name, CancellationToken::none).width, 1000) << name;
}

// The address sanitizer reserves terabytes of address space: no limit can be set under it.
#if defined(__SANITIZE_ADDRESS__)
#define VELNOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELNOR_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef VELNOR_ADDRESS_SANITIZER
using test::addressSpaceBytes;

// Loads `path` with 384 MB of address space left and ends the process: 7 for
// "cannot open", 8 for another load error, 9 for anything else thrown, 10 for a load.
[[noreturn]] void loadWithLittleAddressSpaceLeft(const std::filesystem::path& path) {
    const auto limit = static_cast<rlim_t>(addressSpaceBytes() + (std::int64_t{384} << 20));
    const rlimit bounds{limit, limit};
    ::setrlimit(RLIMIT_AS, &bounds);
    try {
        plainLoader().load(path, CancellationToken::none);
    } catch (const ImageLoadError& e) {
        std::_Exit(e.kind() == ImageLoadError::Kind::cannotOpen ? 7 : 8);
    } catch (...) {
        std::_Exit(9);
    }
    std::_Exit(10);
}

TEST(ImageLoaderDeathTest, APictureLargerThanTheAddressSpaceLeftIsOneThatCannotBeOpened) {
    // An honest uncompressed 16000 × 4096 grey TIFF (its samples a hole in a
    // sparse file) needs 790 MB as floats, far more than the limit leaves.
    TempDir dir;
    const std::uint32_t width = 16000, height = 4096;
    const std::vector<std::array<std::uint32_t, 3>> entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, 1},
        {262, 3, 1},     {273, 4, 0},      {277, 3, 1},      {278, 4, height}, {279, 4, width * height}};
    const auto path = dir / "big.tif";
    test::writeFile(path, tiffBytes(entries, 273, ""));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + std::uintmax_t{width} * height);
    EXPECT_EXIT(loadWithLittleAddressSpaceLeft(path), ::testing::ExitedWithCode(7), "");
}
#endif

// Loads the hostile files in a process of its own under a 2 GiB address-space
// limit (not under the address sanitizer, which reserves terabytes) and ends
// it: 0 when each failed with its own sentence in far less than a minute
// (it takes milliseconds) and the process never held 500 MB.
[[noreturn]] void loadHostileFilesInLittleMemory() {
    int faults = 0;
    {
        TempDir dir("velnor-hostile");
        test::writeSparseFits(dir / "huge.fits", 100000, 100000);
        test::writeFile(dir / "claim.jpg",
                        test::withClaimedSize(test::flatJpeg(16, 16, 1, true, false), 11000, 11000));
        if (!test::addressSanitizer) {
            const rlimit bounds{rlim_t{2} << 30, rlim_t{2} << 30};
            ::setrlimit(RLIMIT_AS, &bounds);
        }
        const std::vector<std::pair<std::string, std::string>> files = {
            {"huge.fits", "Unsupported FITS huge.fits: 100000x100000 pixels is more than the 268435456 a frame may have"},
            {"claim.jpg", "Cannot open image: claim.jpg"},
        };
        for (const auto& [name, message] : files) {
            const auto start = std::chrono::steady_clock::now();
            try {
                plainLoader().load(dir / name, CancellationToken::none);
                std::fprintf(stderr, "%s loaded\n", name.c_str());
                ++faults;
            } catch (const std::exception& e) {
                if (e.what() != message) {
                    std::fprintf(stderr, "%s failed with: %s\n", name.c_str(), e.what());
                    ++faults;
                }
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
                std::fprintf(stderr, "%s took more than 30 s\n", name.c_str());
                ++faults;
            }
        }
        if (peakResidentBytes() > (std::int64_t{500} << 20)) {
            std::fprintf(stderr, "peak resident memory %lld bytes\n", static_cast<long long>(peakResidentBytes()));
            ++faults;
        }
    }
    std::_Exit(faults == 0 ? 0 : 1);
}

TEST(ImageLoaderDeathTest, HostileClaimsFailFastInLittleMemory) {
    // A fresh process, so that its peak memory is its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadHostileFilesInLittleMemory(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(ImageLoader, FloatTiffIsLinearisedThroughItsProfile) {
    // A float picture from another program, its samples encoded for the sRGB profile it carries.
    TempDir dir;
    const auto path = dir / "encoded.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    const auto& icc = ColorProfiles::sRGB();
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc.size()), icc.data());
    std::vector<float> row(12, 0.5f);
    for (std::uint32_t y = 0; y < 2; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    TIFFClose(tif);

    const ImageBuffer image = plainLoader().load(path, CancellationToken::none);
    ASSERT_EQ(image.pixelCount(), 8);
    for (float v : image.pixels) EXPECT_NEAR(v, 0.2140411f, 2e-3f);
}

TEST(ImageLoader, FitsFramesRefuseCameraRawMasters) {
    TempDir dir;
    const std::vector<std::uint16_t> samples(6 * 4, 20000);
    test::FitsFileWriter::writeUInt16(dir / "light.fits", 6, 4, samples, test::FitsHeader());
    const RGBCalibration rgb = RGBCalibration::synthetic(Samples(6 * 4 * 3, 1.0f), 6, 4);
    CalibrationSet fitsMasters;
    fitsMasters.width = 6;
    fitsMasters.height = 4;
    for (const bool withFitsMasters : {false, true}) {
        ImageLoader loader(withFitsMasters ? std::optional(fitsMasters) : std::nullopt, rgb, std::nullopt, std::nullopt);
        EXPECT_EQ(messageOf([&] { loader.load(dir / "light.fits", CancellationToken::none); }),
                  "FITS frames take FITS calibration masters, not RGB calibration: light.fits");
    }
    // Without masters the loader hands back exactly what the FITS reader reads.
    const ImageBuffer viaLoader = plainLoader().load(dir / "light.fits", CancellationToken::none);
    const ImageBuffer direct = FITSFrameReader().read(dir / "light.fits", nullptr, nullptr, CancellationToken::none);
    EXPECT_EQ(viaLoader, direct);
}

// `loadFrame` keeps a mono FITS frame as the one plane `load` puts in all
// three channels, calibrated alike, and hands any other frame over as `load`
// makes it; a loader borrowing its FITS masters loads what one holding a copy
// of them loads.
TEST(ImageLoader, FramesLoadAsPlanesOrImagesAsLoadGivesThem) {
    TempDir dir;
    std::vector<std::uint16_t> samples(6 * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(1000 + 977 * i);
    test::FitsFileWriter::writeUInt16(dir / "mono.fits", 6, 4, samples, test::FitsHeader());
    test::FitsFileWriter::writeUInt16(dir / "bayer.fits", 6, 4, samples, test::FitsHeader().addString("BAYERPAT", "RGGB"));
    CalibrationSet masters;
    masters.width = 6;
    masters.height = 4;
    masters.subtrahend = Samples(6 * 4, 0.01f);
    masters.flat = Samples(6 * 4, 0.8f);
    const ImageLoader copying(masters, std::nullopt, std::nullopt, std::nullopt);
    const ImageLoader borrowing = ImageLoader::borrowingMasters(&masters, nullptr, std::nullopt);
    EXPECT_EQ(borrowing.calibration(), &masters);
    const ImageLoader plain = plainLoader();
    for (const ImageLoader* loader : {&plain, &copying, &borrowing}) {
        const ImageBuffer mono = loader->load(dir / "mono.fits", CancellationToken::none);
        const ImageLoader::Frame monoFrame = loader->loadFrame(dir / "mono.fits", CancellationToken::none);
        ASSERT_TRUE(monoFrame.grey());
        EXPECT_EQ(monoFrame.width, 6);
        EXPECT_EQ(monoFrame.height, 4);
        ASSERT_EQ(monoFrame.plane.size(), 24u);
        for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(monoFrame.plane[i], mono.pixels[i * 3]) << i;

        const ImageLoader::Frame bayerFrame = loader->loadFrame(dir / "bayer.fits", CancellationToken::none);
        EXPECT_FALSE(bayerFrame.grey());
        EXPECT_TRUE(bayerFrame.plane.empty());
        EXPECT_EQ(bayerFrame.image, loader->load(dir / "bayer.fits", CancellationToken::none));
    }
    EXPECT_EQ(copying.load(dir / "bayer.fits", CancellationToken::none),
              borrowing.load(dir / "bayer.fits", CancellationToken::none));
    EXPECT_NE(copying.load(dir / "bayer.fits", CancellationToken::none),
              plain.load(dir / "bayer.fits", CancellationToken::none));
    EXPECT_THROW((void)plain.loadFrame(dir / "missing.fits", CancellationToken::none), ImageLoadError);
}

TEST(ImageLoader, NeutralChromaticitySetsTheWhitePoint) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.4));
    test::writeFile(dir / "note.txt", "not a raw");
    const auto asShot = ImageLoader::neutralChromaticity(dir / "grey.dng");
    ASSERT_TRUE(asShot);
    EXPECT_FALSE(ImageLoader::neutralChromaticity(dir / "note.txt"));
    EXPECT_FALSE(ImageLoader::neutralChromaticity(dir / "missing.dng"));

    // The file's own white point develops like the as-shot balance.
    const ImageBuffer own = plainLoader().load(dir / "grey.dng", CancellationToken::none);
    const ImageBuffer forced = plainLoader(asShot).load(dir / "grey.dng", CancellationToken::none);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(channelMean(forced, c), channelMean(own, c), 1e-4);

    // Another white point changes the colour balance of the same file.
    const Chromaticity d65{0.3127, 0.3290};
    ASSERT_GT(std::hypot(asShot->x - d65.x, asShot->y - d65.y), 0.01);
    const ImageBuffer daylight = plainLoader(d65).load(dir / "grey.dng", CancellationToken::none);
    const double redOverGreen = channelMean(daylight, 0) / channelMean(daylight, 1);
    EXPECT_GT(std::fabs(redOverGreen - 1.0), 0.05);

    // A loader whose camera RAW masters carry a white point uses that one.
    RGBCalibration masters = RGBCalibration::synthetic(Samples(32 * 24 * 3, 1.0f), 32, 24);
    masters.neutralChromaticity = d65;
    const ImageLoader withMasters(std::nullopt, masters, asShot, std::nullopt);
    ASSERT_TRUE(withMasters.neutralChromaticity());
    EXPECT_EQ(*withMasters.neutralChromaticity(), d65);
    const ImageBuffer viaMasters = withMasters.load(dir / "grey.dng", CancellationToken::none);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(channelMean(viaMasters, c), channelMean(daylight, c), 1e-6);
}

TEST(ImageLoader, CancelledTokenStopsBeforeDecoding) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.4));
    test::writeFile(dir / "x.cr2", "text");
    CancellationSource source;
    source.cancel();
    const ImageLoader loader = plainLoader();
    EXPECT_THROW(loader.load(dir / "grey.dng", source.token()), CancellationError);
    // Polled before the file is even looked at: no "Cannot open" for a bad file.
    EXPECT_THROW(loader.load(dir / "x.cr2", source.token()), CancellationError);
}

TEST(ImageLoader, CameraRawMastersAreAppliedAfterDeveloping) {
    TempDir dir;
    test::writeDng(dir / "grey.dng", greyDng(32, 24, 0.5));
    RGBCalibration masters;
    masters.width = 32;
    masters.height = 24;
    masters.subtrahend = Samples(32 * 24 * 3, 0.1f);
    masters.flat = Samples(32 * 24 * 3, 2.0f);
    const ImageLoader loader(std::nullopt, masters, std::nullopt, std::nullopt);
    const ImageBuffer image = loader.load(dir / "grey.dng", CancellationToken::none);
    for (float v : image.pixels) ASSERT_NEAR(v, 0.2, 0.01);

    // Its copy for another thread shares the masters, not the context.
    const ImageLoader copy = loader.withOwnContext();
    EXPECT_NE(copy.context(), loader.context());
    EXPECT_EQ(copy.rgbCalibration(), loader.rgbCalibration());
    EXPECT_EQ(copy.load(dir / "grey.dng", CancellationToken::none), image);

    // A borrowing loader reads the caller's masters where they are, with
    // their white point, and a loader given a map keeps sharing them.
    masters.neutralChromaticity = Chromaticity{0.3127, 0.3290};
    const ImageLoader borrowing = ImageLoader::borrowingMasters(nullptr, &masters, std::nullopt);
    EXPECT_EQ(borrowing.rgbCalibration(), &masters);
    EXPECT_EQ(borrowing.neutralChromaticity(), masters.neutralChromaticity);
    const ImageLoader owning(std::nullopt, masters, std::nullopt, std::nullopt);
    EXPECT_EQ(borrowing.load(dir / "grey.dng", CancellationToken::none),
              owning.load(dir / "grey.dng", CancellationToken::none));
    const ImageLoader mapped = borrowing.withMap(std::nullopt);
    EXPECT_EQ(mapped.rgbCalibration(), &masters);
    EXPECT_EQ(mapped.neutralChromaticity(), masters.neutralChromaticity);
    EXPECT_NE(mapped.context(), borrowing.context());

    test::writeDng(dir / "small.dng", greyDng(24, 32, 0.5));
    try {
        loader.load(dir / "small.dng", CancellationToken::none);
        FAIL();
    } catch (const CalibrationError& e) {
        EXPECT_STREQ(e.what(), "Calibration frame size mismatch: light is 24x32, calibration is 32x24");
    }
}

}  // namespace
}  // namespace velnor
