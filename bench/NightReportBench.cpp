// The night report of a long night: 2,000 lights with captures and quality,
// trailed bursts, cloudy frames and user exclusions, built from its record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/project/ProjectPackage.hpp"
#include "core/report/StackReport.hpp"

namespace {

using namespace velnor;

// Builds the same record for a given count every time, because each value follows from the frame's
// index and nothing is random. The index also decides which frames are trailed, dim or excluded by
// the user.
StackRecord longNight(int count) {
    StackRecord record;
    // These four members start out empty and must hold a container before the loop dereferences
    // them.
    record.captures.emplace();
    record.quality.emplace();
    record.autoExcluded.emplace();
    record.excludedLights.emplace();
    const Date start = *IsoDate::parse("2025-03-01T20:00:00Z");
    for (int i = 0; i < count; ++i) {
        const std::string path = "/nights/2025-03-01/Light_" + std::to_string(i) + ".fits";
        FrameCapture capture;
        // One light every 30 seconds: the last of 2,000 starts 59,970 seconds after the first.
        capture.time = start + std::chrono::seconds(30 * i);
        capture.timeOffsetSeconds = 3600;
        capture.exposureSeconds = i < 10 ? 2.0 : 20.0;
        capture.focalLengthMM = 250;
        capture.site = ObservingSite(48.1, 11.6);
        (*record.captures)[path] = capture;

        FrameQuality quality;
        // Swings slowly between 0.8 and 1.0, one full wave in about 1,257 frames.
        quality.light = 0.9 - 0.1 * std::sin(i / 200.0);
        quality.fieldMove = FrameQuality::FieldMove(0.002 * i + std::sin(i / 7.0), 0.001 * i, 0.01 * i);
        // The first four frames of every twenty get 7.5 instead of 1.5, the same frames that are
        // flagged as trailed below.
        quality.trail = FrameQuality::Trail{1.5 + (i % 20 < 4 ? 6.0 : 0.0), 30};
        (*record.quality)[path] = quality;

        // Hits frames 5, 102, 199 and so on, 21 of 2,000. They keep their capture and quality but
        // skip the rest of the loop, so they enter neither the lights nor the automatic
        // exclusions.
        if (i % 97 == 5) {
            record.excludedLights->push_back(path);
            continue;
        }
        record.lights.push_back(path);
        // Trailed is tested first, so a frame gets one flag at most. Of the 60 frames from 1200 to
        // 1259, 12 are trailed and 48 dim.
        if (i % 20 < 4)
            (*record.autoExcluded)[path] = {QualityFlag::trailed};
        else if (i >= 1200 && i < 1260)
            (*record.autoExcluded)[path] = {QualityFlag::dim};
    }
    // Every automatic exclusion is also in lights, so the unsigned subtraction cannot wrap. For
    // 2,000 frames it is 1,979 - 444 = 1,535.
    record.alignedCount = static_cast<std::int64_t>(record.lights.size() - record.autoExcluded->size());
    record.masterWidth = 6000;
    record.masterHeight = 4000;
    record.integration = 20.0 * static_cast<double>(record.alignedCount);
    return record;
}

void BM_NightReport2000(benchmark::State& state) {
    const StackRecord record = longNight(static_cast<int>(state.range(0)));
    // The first earlier version carries the full record, the second only its number.
    std::vector<ProjectVersion> earlier(2);
    earlier[0].number = 1;
    earlier[0].record = record;
    earlier[1].number = 2;
    for (auto _ : state) {
        StackReport report(record, earlier);
        benchmark::DoNotOptimize(report.events.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NightReport2000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
