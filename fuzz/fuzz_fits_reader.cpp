// Feeds arbitrary bytes to the FITS header and data reader, in memory and as
// a file. The file holds the input less its last byte e, followed by a hole
// of 2^e bytes when e is below 32 (up to 2 GB; no hole otherwise), so that a
// header may claim far more than the input holds and the file may still be
// that long. Only the reader's own error may come out; a decoded plane must
// be exactly as large as it says and within the pixel cap; a header refused
// as too large must not decode; and with no hole the file decodes exactly as
// the same bytes in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/image/FITSReader.hpp"
#include "core/image/PictureBudget.hpp"
#include "fuzz/FuzzInputFile.hpp"

namespace {

using velnor::fuzzing::inputFile;

// A decode's outcome: the mosaic, or the error's kind and sentence.
struct Outcome {
    std::optional<velnor::RawMosaic> mosaic;
    std::optional<velnor::FITSReadError::Kind> kind;
    std::string message;
};

template <class Decode>
Outcome outcomeOf(Decode&& decode) {
    Outcome outcome;
    try {
        outcome.mosaic = decode();
        const velnor::RawMosaic& mosaic = *outcome.mosaic;
        if (mosaic.width < 1 || mosaic.height < 1 ||
            static_cast<std::uint64_t>(mosaic.width) * static_cast<std::uint64_t>(mosaic.height) >
                velnor::FITSReader::maxPixels ||
            mosaic.pixels.size() != static_cast<std::size_t>(mosaic.width * mosaic.height))
            std::abort();
    } catch (const velnor::FITSReadError& e) {
        outcome.kind = e.kind();
        outcome.message = e.what();
    }
    return outcome;
}

bool sameOutcome(const Outcome& a, const Outcome& b) {
    if (a.mosaic.has_value() != b.mosaic.has_value()) return false;
    if (!a.mosaic) return a.kind == b.kind && a.message == b.message;
    const auto& x = *a.mosaic;
    const auto& y = *b.mosaic;
    return x.width == y.width && x.height == y.height && x.cards == y.cards &&
           std::memcmp(x.pixels.data(), y.pixels.data(), x.pixels.size() * sizeof(float)) == 0;
}

// Frames are decoded within a small memory budget: a header that claims a
// large frame in the file's hole is refused before anything of its size is
// allocated and read, so each input costs what its header and a small frame
// cost, and the fuzzer's time goes to the reader's own paths.
constexpr std::int64_t pictureBudgetBytes = std::int64_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velnor::PictureBudget::Scoped budget(pictureBudgetBytes);
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    try {
        velnor::FITSReader::parseHeader(bytes, "fuzz.fits");
    } catch (const velnor::FITSReadError&) {
    }
    const Outcome inMemory = outcomeOf([&] { return velnor::FITSReader::decode(bytes, "fuzz.fits"); });
    if (inMemory.mosaic && inMemory.mosaic->pixels.size() <= 4096) {
        const velnor::ImageBuffer rgb = inMemory.mosaic->replicatedRGB();
        if (rgb.pixels.size() != inMemory.mosaic->pixels.size() * 3) std::abort();
    }

    if (size < 1) return 0;
    const std::uint8_t e = data[size - 1];
    const std::uint64_t hole = e < 32 ? std::uint64_t{1} << e : 0;
    const std::size_t content = size - 1;
    if (!velnor::fuzzing::writeInput(data, content, hole)) return 0;

    std::optional<velnor::FITSCards> cards;
    std::optional<velnor::FITSReadError::Kind> headerFailure;
    try {
        cards = velnor::FITSReader::header(inputFile());
    } catch (const velnor::FITSReadError& e) {
        headerFailure = e.kind();
    }
    const Outcome fromFile = outcomeOf([&] { return velnor::FITSReader::decode(inputFile()); });
    // A frame the header read refuses as too large never decodes; one that
    // decodes has the header read's cards.
    if (headerFailure == velnor::FITSReadError::Kind::unsupported && fromFile.mosaic) std::abort();
    if (fromFile.mosaic && (!cards || *cards != fromFile.mosaic->cards)) std::abort();
    if (hole == 0) {
        const Outcome same = outcomeOf([&] {
            return velnor::FITSReader::decode(bytes.first(content), inputFile());
        });
        if (!sameOutcome(fromFile, same)) std::abort();
    }
    return 0;
}
