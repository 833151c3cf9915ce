#pragma once
// Small synthetic sensor frames written as 16-bit FITS files, for the
// calibration, hot-pixel and frame-reading tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FitsFileWriter.hpp"

namespace velnor::test {

/// A 16-bit sample from ADU (rounded, clamped to 0…65535).
inline std::uint16_t adu(double value) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0L, 65535L));
}

/// Writes a frame whose sample at (x, y) is `value(x, y)` in ADU.
inline std::filesystem::path writeFrame(const std::filesystem::path& path, std::int64_t width, std::int64_t height,
                                        const std::function<double(std::int64_t, std::int64_t)>& value,
                                        const FitsHeader& header = FitsHeader().addString("BAYERPAT", "RGGB")) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height));
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x) samples[static_cast<std::size_t>(y * width + x)] = adu(value(x, y));
    FitsFileWriter::writeUInt16(path, width, height, samples, header);
    return path;
}

/// Writes a frame of one constant ADU value.
inline std::filesystem::path writeConstantFrame(const std::filesystem::path& path, std::int64_t width,
                                                std::int64_t height, double value,
                                                const FitsHeader& header = FitsHeader().addString("BAYERPAT", "RGGB")) {
    return writeFrame(path, width, height, [value](std::int64_t, std::int64_t) { return value; }, header);
}

/// Writes the header text of a capture program (one card per line, possibly
/// short of 80 columns, END optional) as FITS header blocks: a SIMPLE card is
/// put first when the text lacks one, END is appended, blanks pad the block.
inline std::filesystem::path writeHeaderText(const std::filesystem::path& path, const std::string& text) {
    std::string blocks;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("END", 0) == 0 && line.find_first_not_of(' ', 3) == std::string::npos) break;
        if (first && line.rfind("SIMPLE", 0) != 0) {
            std::string simple = "SIMPLE  =                    T";
            simple.resize(80, ' ');
            blocks += simple;
        }
        first = false;
        line.resize(80, ' ');
        blocks += line;
    }
    std::string endCard = "END";
    endCard.resize(80, ' ');
    blocks += endCard;
    blocks.resize((blocks.size() + 2879) / 2880 * 2880, ' ');
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(blocks.data(), 1, blocks.size(), file);
    std::fclose(file);
    return path;
}

/// The decoded sample of an ADU value, as the FITS reader gives it.
inline float sample(double aduValue) { return static_cast<float>(static_cast<double>(adu(aduValue)) / 65535.0); }

}  // namespace velnor::test
