// FITS decoding and the linear FITS exchange file: throughput from memory
// (compute) apart from a file write and read (I/O).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/FitsCards.hpp"
#include "core/image/FITSReader.hpp"
#include "core/image/LinearFITS.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace velnor;
using velnor::test::card;

// A 16-bit frame with the usual BZERO, as a camera writes it.
std::vector<std::byte> sixteenBitFrame(int width, int height) {
    std::string header = card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") +
                         card("NAXIS1", std::to_string(width)) + card("NAXIS2", std::to_string(height)) +
                         card("BZERO", "32768") + card("BSCALE", "1") + card("BAYERPAT", "'RGGB'");
    std::string end = "END";
    end.resize(80, ' ');
    header += end;
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    std::vector<std::byte> file(header.size() + (samples * 2 + 2879) / 2880 * 2880);
    std::memcpy(file.data(), header.data(), header.size());
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        file[header.size() + 2 * i] = static_cast<std::byte>(state >> 24);
        file[header.size() + 2 * i + 1] = static_cast<std::byte>(state >> 16);
    }
    return file;
}

ImageBuffer linearImage(int width, int height) {
    ImageBuffer image(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i % 4099) / 4099.0f;
    return image;
}

void BM_FITSDecode16Bit6000x4000(benchmark::State& state) {
    const std::vector<std::byte> file = sixteenBitFrame(6000, 4000);
    for (auto _ : state) {
        RawMosaic mosaic = FITSReader::decode(file, "bench.fits");
        benchmark::DoNotOptimize(mosaic.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6000 * 4000 * 2);
}
BENCHMARK(BM_FITSDecode16Bit6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame read from a file in the page cache: the data in slices,
// each read and converted on a row worker, against the decode from memory
// above; and a small frame (650 × 500), what each of a small-frame night's
// lights costs to read, where the fixed costs of a frame weigh most.
void BM_FITSDecodeFile16Bit(benchmark::State& state) {
    const auto width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const std::vector<std::byte> bytes = sixteenBitFrame(width, height);
    const test::TempDir dir("velnor-bench-fits");
    test::writeFile(dir / "frame.fits", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (auto _ : state) {
        RawMosaic mosaic = FITSReader::decode(dir / "frame.fits");
        benchmark::DoNotOptimize(mosaic.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 2);
}
BENCHMARK(BM_FITSDecodeFile16Bit)->Args({6000, 4000})->Args({650, 500})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor under the decode: allocating the zeroed output plane alone (page
// faults included). The decode should cost little more than this.
void BM_FloatPlaneAllocation6000x4000(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<float> plane(std::size_t{6000} * 4000);
        benchmark::DoNotOptimize(plane.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6000 * 4000 * 2);
}
BENCHMARK(BM_FloatPlaneAllocation6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinearFITSEncode(benchmark::State& state) {
    const ImageBuffer image = linearImage(3000, 2000);
    for (auto _ : state) {
        std::vector<std::byte> bytes = LinearFITS::encode(image);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000 * 2000 * 12);
}
BENCHMARK(BM_LinearFITSEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinearFITSDecode(benchmark::State& state) {
    const std::vector<std::byte> bytes = LinearFITS::encode(linearImage(3000, 2000));
    for (auto _ : state) {
        ImageBuffer image = LinearFITS::read(bytes, "bench.fits");
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000 * 2000 * 12);
}
BENCHMARK(BM_LinearFITSDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinearFITSWriteReadFile(benchmark::State& state) {
    const ImageBuffer image = linearImage(3000, 2000);
    velnor::test::TempDir dir("velnor-bench");
    const auto path = dir / "exchange.fits";
    for (auto _ : state) {
        LinearFITS::write(image, path);
        ImageBuffer back = LinearFITS::read(path);
        benchmark::DoNotOptimize(back.pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3000 * 2000 * 12 * 2);
}
BENCHMARK(BM_LinearFITSWriteReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
