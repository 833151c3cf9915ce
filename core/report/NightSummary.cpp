/*
 * Condenses a night's frames, timeline rows and periodic fit into counts, ranked reasons, one
 * verdict on the mount and a list of cloud spans. The constructor tallies frames per quality flag
 * in a single pass, and the reasons and the trailed count are both read from those tallies. The
 * two count methods work from the stored reasons and counters, so they follow later changes to
 * those fields.
 */
#include "core/report/NightSummary.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace velnor {

namespace {
using Frame = StackReportModel::Frame;
using Status = StackReportModel::Status;
}  // namespace

NightSummary::NightSummary(std::span<const Frame> frames, std::span<const StackReportModel::Row> rows,
                           const std::optional<PeriodicTrails::Fit>& periodic) {
    // A flag's numeric value is its index into these arrays, so the values must stay below the
    // number of entries in QualityFlags::all.
    constexpr std::size_t flagCount = QualityFlags::all.size();
    std::array<std::int64_t, flagCount> gateTally{};
    std::array<std::int64_t, flagCount> uncheckedTally{};
    std::array<bool, flagCount> seen{};
    for (const Frame& frame : frames) {
        switch (frame.status.kind()) {
            case Status::Kind::stacked:
            case Status::Kind::testShot: break;
            case Status::Kind::skipped: ++skippedCount; break;
            case Status::Kind::unchecked:
                ++uncheckedCount;
                // An unchecked frame lands either here or in the tally of its earlier flag, not in
                // both, which lets leftOutCount add the two without counting it twice.
                if (!frame.earlier) {
                    ++uncheckedByEyeCount;
                } else {
                    const auto index = static_cast<std::size_t>(frame.earlier->flag);
                    ++uncheckedTally[index];
                    seen[index] = true;
                }
                break;
            case Status::Kind::leftOut: {
                // The flag is read without a test: a leftOut status must carry one.
                const auto index = static_cast<std::size_t>(*frame.status.flag());
                ++gateTally[index];
                seen[index] = true;
                break;
            }
        }
    }

    for (QualityFlag flag : QualityFlags::all) {
        const auto index = static_cast<std::size_t>(flag);
        if (seen[index]) reasons.push_back(Reason{flag, gateTally[index], uncheckedTally[index]});
    }
    std::sort(reasons.begin(), reasons.end(), [](const Reason& a, const Reason& b) {
        if (a.count() != b.count()) return a.count() > b.count();
        return QualityFlags::rawValue(a.flag) < QualityFlags::rawValue(b.flag);
    });

    const auto trailedIndex = static_cast<std::size_t>(QualityFlag::trailed);
    const std::int64_t trailedCount = gateTally[trailedIndex] + uncheckedTally[trailedIndex];

    std::optional<Mount::Jumps> jumps;
    for (const auto& row : rows) {
        const auto kind = row.kind();
        if (!kind) continue;
        if (const auto* fieldJumps = std::get_if<StackReportModel::Event::FieldJumps>(&*kind)) {
            jumps = Mount::Jumps{fieldJumps->count, fieldJumps->largestPixels};
            break;
        }
    }

    // The order sets the priority: a periodic fit wins even with no trailed frames tallied, and
    // field jumps are reported only when nothing trailed.
    if (periodic)
        mount.value = Mount::Periodic{periodic->periodSeconds, trailedCount};
    else if (trailedCount >= 1)
        mount.value = Mount::Trailed{trailedCount};
    else if (jumps)
        mount.value = *jumps;
    else
        mount.value = Mount::Steady{};

    std::vector<Date> dimTimes;
    for (const Frame& frame : frames) {
        // A dim frame without a capture time still counts in the reasons but cannot appear in a
        // span.
        if (frame.mark().flag() == QualityFlag::dim && frame.time) dimTimes.push_back(*frame.time);
    }
    std::sort(dimTimes.begin(), dimTimes.end());
    std::vector<DateRange> spans;
    spans.reserve(dimTimes.size());
    // Each time starts as a span of zero length. Dim frames at 0, 500, 1100 and 1701 s have gaps
    // of 500, 600 and 601 s, giving the spans 0 to 1100 and 1701 to 1701.
    for (Date time : dimTimes) spans.push_back(DateRange{time, time});
    cloudSpans = joined(spans, Rules::cloudJoinSeconds);
}

std::vector<DateRange> NightSummary::joined(std::span<const DateRange> spans, double within) {
    std::vector<DateRange> result;
    for (const DateRange& span : spans) {
        if (!result.empty() &&
            std::chrono::duration<double>(span.lowerBound - result.back().upperBound).count() <= within) {
            // Taking the later end keeps a span that lies inside the previous one from shortening
            // it.
            result.back().upperBound = std::max(result.back().upperBound, span.upperBound);
        } else {
            result.push_back(span);
        }
    }
    return result;
}

std::int64_t NightSummary::leftOutCount() const {
    // uncheckedCount is left out on purpose, as its frames are already split between
    // uncheckedByEyeCount and the reasons. The constructor leaves unreadableCount and
    // otherSizeCount at 0, so they add nothing until set elsewhere.
    std::int64_t total = skippedCount + uncheckedByEyeCount + unreadableCount + otherSizeCount;
    for (const Reason& reason : reasons) total += reason.count();
    return total;
}

std::int64_t NightSummary::cloudCount() const {
    for (const Reason& reason : reasons)
        if (reason.flag == QualityFlag::dim) return reason.count();
    return 0;
}

}  // namespace velnor
