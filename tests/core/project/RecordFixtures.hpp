/*
 * Builds StackRecord values for tests in memory, without touching the disk. One builder returns a
 * small record whose paths and numbers are picked by hand, the other a record that grows with the
 * number of lights asked for. Both take their dates from the same calendar helper and return a new
 * value on each call, so a test can change its copy freely. Tests compare written text and
 * expected records against these values, so changing a number here can change what they must
 * expect.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "core/project/StackRecord.hpp"

namespace velnor::test {

// The calendar day becomes a time point at midnight first, and the time of day is added to that.
// With no part smaller than a second, the result equals itself after being written and read as
// text.
inline Date dateAt(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return Date{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s};
}

/// A record with every field present (dates in whole seconds, so it survives a round trip).
inline StackRecord fullRecord() {
    // Two measurements of different shape: this one sets the optional parts such as the trail and
    // field move, while the second leaves them unset, so a round trip covers both.
    FrameQuality q;
    q.starCount = 812;
    q.fwhm = 2.75;
    q.eccentricity = 0.41;
    q.background = 0.0123;
    q.light = 0.93;
    q.unevenness = 0.02;
    q.trail = FrameQuality::Trail{14.5, -33.25};
    q.fieldMove = FrameQuality::FieldMove(1.5, -2.25, 0.5);
    FrameQuality plain;
    plain.starCount = 10;
    plain.fwhm = 3;

    QualityGate::SetMedians medians;
    medians.fwhm = 2.5;
    medians.eccentricity = 0.4;
    medians.starCount = 800;
    medians.background = 0.012;
    medians.backgroundMAD = 0.001;
    medians.unevenness = 0.03;

    // The arguments are matched by position, and neighbours often share a type (the four path
    // lists, the two flag maps), so swapping two of them would still compile. The third list is
    // left empty on purpose of coverage: it must come back as an empty list.
    StackRecord r(
        {"/n/l1.fit", "/n/l2.fit"}, {"/n/d1.fit"}, {}, {"/n/b1.fit"}, CropRect{10, 20, 300, 200}, 0.9, 320, 240, 2,
        dateAt(2025, 3, 1, 21, 14, 3), std::map<std::string, FrameQuality>{{"/n/l1.fit", q}, {"/n/l3.fit", plain}},
        medians, std::map<std::string, std::vector<QualityFlag>>{{"/n/l3.fit", {QualityFlag::soft, QualityFlag::trailed}}},
        std::map<std::string, std::vector<QualityFlag>>{{"/n/l2.fit", {QualityFlag::background}}},
        std::vector<StackRecord::CalibrationExclusion>{{"/n/d9.fit", 0.5, 0.25}}, std::vector<std::string>{"/n/l4.fit"},
        std::map<std::string, StackRecord::ExcludedVerdict>{{"/n/l4.fit", {{QualityFlag::dim}, 2, 7.5}}},
        std::vector<std::string>{"/n/l2.fit"}, std::vector<std::string>{"/n/l5.fit"},
        SyntheticFlat::Summary({0.8, 0.81, 0.79}, 12), true, 3600.0, StackRecord::MasterGeometry("/n/l1.fit", -4, 7),
        MosaicLayout("/m", {MosaicLayout::Panel(1, {"/m/1/a.fit"})}, 1.5, 0.5));
    r.stackSeconds = 42.5;
    // The second capture has no field set, so it has to survive as an entry with an empty object
    // rather than vanish.
    r.captures = std::map<std::string, FrameCapture>{
        {"/n/l1.fit", FrameCapture(dateAt(2025, 3, 1, 20, 0, 0), 3600, 30.0, 250.0, ObservingSite(51.5, -0.1))},
        {"/n/l4.fit", FrameCapture()}};
    return r;
}

/// The record of a real night of `lightCount` lights, each with its quality
/// measurement and capture details, as a stack writes it (about a kilobyte of
/// project file per light).
inline StackRecord nightRecord(std::size_t lightCount) {
    StackRecord r;
    // The three optional maps must exist before the loop, which dereferences them. With a count of
    // 0 they stay present but empty.
    r.quality.emplace();
    r.captures.emplace();
    r.autoExcluded.emplace();
    for (std::size_t i = 0; i < lightCount; ++i) {
        char name[96];
        // Five padded digits keep names in numeric order when sorted as text, up to 99999. The
        // path has 67 characters with five digits and 82 with twenty, so it fits the buffer for
        // any index.
        std::snprintf(name, sizeof name, "/home/observer/Astro/2026-03-01/M31/Light/M31_Light_300s_%05zu.fits", i + 1);
        r.lights.emplace_back(name);
        FrameQuality q;
        // Star counts run from 812 to 908 and widths through 13 steps, so neighbouring lights
        // differ while the same count always gives the same record.
        q.starCount = 812 + static_cast<std::int64_t>(i % 97);
        q.fwhm = 2.7512345678 + 0.001 * static_cast<double>(i % 13);
        q.eccentricity = 0.4123456789;
        q.background = 0.0123456789;
        q.light = 0.9312345678;
        q.unevenness = 0.0212345678;
        q.trail = FrameQuality::Trail{14.512345678, -33.2512345678};
        q.fieldMove = FrameQuality::FieldMove(1.5123456789, -2.2512345678, 0.5123456789);
        (*r.quality)[name] = q;
        (*r.captures)[name] = FrameCapture(dateAt(2026, 3, 1, 20, static_cast<int>(i % 60), 0), 3600, 300.0, 250.0,
                                           ObservingSite(51.5123456, -0.1234567));
        // Flags indices 7, 57, 107 and so on, two in each hundred lights. Below 8 lights nothing
        // is flagged.
        if (i % 50 == 7) (*r.autoExcluded)[name] = {QualityFlag::soft};
    }
    r.darks = {"/home/observer/Astro/Darks/Dark_300s_0001.fits"};
    r.masterWidth = 6248;
    r.masterHeight = 4176;
    // Counts all the lights, including the ones flagged above.
    r.alignedCount = static_cast<std::int64_t>(lightCount);
    r.stackedAt = dateAt(2026, 3, 2, 3, 0, 0);
    return r;
}

}  // namespace velnor::test

