#pragma once
#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "core/report/StackReport.hpp"

namespace velnor::app::testing {

/// 2026-12-12 at `hours` past midnight UTC (may pass 24).
inline Date nightAt(double hours) {
    using namespace std::chrono;
    const sys_days day = year{2026} / December / 12;
    return Date(day) + microseconds(static_cast<std::int64_t>(std::llround(hours * 3600e6)));
}

/// A night of 60 frames from 21:00 to 03:00 UTC: 45 stacked (trail 2.3 px),
/// 5 soft, 3 trailed at 30 px, 4 dim during a cloud from 23:30 to 00:00, one
/// without stars and two left out by eye; a field track of ±6 px in two
/// segments, a light series with a dip at the cloud, and period ticks.
inline StackReport nightReport() {
    StackReport report(StackRecord{}, {});
    report.timeZone = *TimeZone::fixed(std::chrono::seconds(0));
    const std::set<int> soft{5, 15, 35, 45, 50}, trailed{10, 20, 40}, dim{25, 26, 27, 28}, byEye{57, 58};
    for (int i = 0; i < 60; ++i) {
        const Date time = nightAt(21.0 + 6.0 * i / 59.0);
        using Status = StackReport::Status;
        Status status = Status::stacked();
        std::optional<FrameQuality::Trail> trail = FrameQuality::Trail(2.3, 10);
        if (soft.contains(i)) status = Status::leftOut(QualityFlag::soft);
        if (trailed.contains(i)) {
            status = Status::leftOut(QualityFlag::trailed);
            trail = FrameQuality::Trail(30, 10);
        }
        if (dim.contains(i)) status = Status::leftOut(QualityFlag::dim);
        if (byEye.contains(i)) status = Status::unchecked();
        if (i == 55) {
            status = Status::skipped();
            trail.reset();
        }
        report.frames.emplace_back("/night/light_" + std::to_string(i) + ".fits", time, 120.0, 400.0, trail,
                                   std::nullopt, std::nullopt, dim.contains(i) ? 0.3 : 1.0, status, std::nullopt);
        if (status == Status::stacked())
            report.fieldTrack.push_back({time, 6.0 * std::sin(i * 0.7), i < 25 ? 0 : 1});
    }
    NightSeries light;
    for (const auto& frame : report.frames) {
        NightSeries::Sample sample;
        sample.time = *frame.time;
        sample.value = frame.light.value_or(1) * 0.95;
        sample.segment = 0;
        light.samples.push_back(sample);
    }
    light.domain = StackReport::Rules::lightDomain;
    report.light = light;
    report.fieldTop = 6;
    report.trailTop = 12;
    report.framesSpan = {nightAt(21), nightAt(27)};
    report.trackingSpan = {nightAt(21), nightAt(27)};
    report.skySpan = {nightAt(21), nightAt(27)};
    for (double h = 21.5; h < 27; h += 0.75) report.periodTicks.push_back(nightAt(h));
    report.stackedCount = 45;
    report.totalCount = 60;
    report.hasTimeline = true;
    report.summary.mount.value = NightSummary::Mount::Trailed{3};
    report.summary.cloudSpans = {{nightAt(23.5), nightAt(24)}};
    report.summary.reasons = {{QualityFlag::soft, 5, 0}, {QualityFlag::dim, 4, 0}, {QualityFlag::trailed, 3, 0}};
    report.summary.skippedCount = 1;
    report.summary.uncheckedCount = 2;
    report.summary.uncheckedByEyeCount = 2;
    return report;
}

}  // namespace velnor::app::testing
