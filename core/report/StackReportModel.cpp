/*
 * Derives what the timeline and charts show from the stored values. A frame's mark comes from its
 * status and any earlier verdict, and the trailed test builds on that mark; whether a frame is
 * drawn builds on its chartable trail. Groups and rows read their bounds from the frames and
 * events they hold. Results are computed on each call, so they follow changes to the fields, and
 * empty containers give nothing.
 */
#include "core/report/StackReportModel.hpp"

#include <algorithm>

namespace velnor {

std::string StackReportModel::Frame::name() const {
    // Trailing slashes are dropped first, so "a/b/" gives "b"; a lone "/" is kept and returned
    // whole.
    std::string_view text = path;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos || text.size() == 1) return std::string(text);
    return std::string(text.substr(slash + 1));
}

StackReportModel::Mark StackReportModel::Frame::mark() const {
    switch (status.kind()) {
        case Status::Kind::stacked: return Mark::stacked();
        // The dereference holds because a left-out status can only be made through its factory,
        // which requires a flag.
        case Status::Kind::leftOut: return Mark::problem(*status.flag());
        case Status::Kind::skipped: return Mark::noStars();
        case Status::Kind::testShot: return Mark::none();
        case Status::Kind::unchecked: return earlier ? Mark::problem(earlier->flag) : Mark::leftOutByYou();
    }
    return Mark::none();
}

// Also true for an unchecked frame whose earlier verdict was trailed.
bool StackReportModel::Frame::isTrailed() const { return mark() == Mark::problem(QualityFlag::trailed); }

std::optional<double> StackReportModel::Frame::chartTrail() const {
    if (trail) return trail->length;
    if (earlier && earlier->trailLength) return earlier->trailLength;
    return std::nullopt;
}

bool StackReportModel::Frame::isDrawn() const { return chartTrail().has_value() && !status.is(Status::Kind::testShot); }

std::optional<Date> StackReportModel::Group::start() const {
    if (frames.empty()) return std::nullopt;
    return frames.front().time;
}

std::optional<Date> StackReportModel::Group::end() const {
    if (frames.empty()) return std::nullopt;
    return frames.back().time;
}

std::optional<std::int64_t> StackReportModel::Row::id() const {
    if (events.empty()) return std::nullopt;
    return events.front().number;
}

std::vector<StackReportModel::Frame> StackReportModel::Row::frames() const {
    std::vector<Frame> all;
    for (const Event& event : events) all.insert(all.end(), event.frames.begin(), event.frames.end());
    return all;
}

std::optional<Date> StackReportModel::Row::start() const {
    if (events.empty()) return std::nullopt;
    return events.front().start;
}

// Scans every event because a later one may end sooner: ends of 02:00, none and 01:30 give 02:00.
std::optional<Date> StackReportModel::Row::end() const {
    std::optional<Date> latest;
    for (const Event& event : events)
        if (event.end && (!latest || *event.end > *latest)) latest = event.end;
    return latest;
}

std::optional<StackReportModel::Event::Kind> StackReportModel::Row::kind() const {
    if (events.empty()) return std::nullopt;
    return events.front().kind;
}

}  // namespace velnor
