#pragma once
#include <cstdint>
#include <filesystem>
#include <array>
#include <string>
#include <vector>

namespace velnor::test {

/// A FITS frame whose header claims `width` × `height` samples of `bitpix`
/// bits, followed by a hole up to the claimed length: the file is as long as
/// its header promises (100000 × 100000 16-bit samples make 20 GB) yet takes
/// only its header's block on disk.
void writeSparseFits(const std::filesystem::path& path, std::int64_t width, std::int64_t height, int bitpix = 16);

/// A JPEG of a flat grey picture, encoded in memory. `components` is 1
/// (greyscale) or 3 (colour, chroma halved both ways); `progressive` makes a
/// multi-scan file; `optimize` gives it Huffman tables fitted to the picture,
/// the leanest coding there is.
std::string flatJpeg(int width, int height, int components, bool progressive, bool optimize);

/// `jpeg` with the size in its frame header replaced: a file that claims a
/// picture of `width` × `height` while its compressed data codes the old one.
std::string withClaimedSize(std::string jpeg, std::uint16_t width, std::uint16_t height);

/// Little-endian bytes of a classic TIFF: header, one directory of the given
/// (tag, type, value) entries with single values (type 3 short, else long),
/// then `data`; the entry of `dataOffsetTag` gets the offset of `data`.
std::string tiffBytes(std::vector<std::array<std::uint32_t, 3>> entries, std::uint32_t dataOffsetTag,
                      const std::string& data);

}  // namespace velnor::test
