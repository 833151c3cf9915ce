/*
 * Keeps the canvas's published viewport values and moves a remembered scroll origin and zoom
 * between memory and the settings. Each setter drops an unchanged value, then stores before it
 * signals, so a slot that reads the getter sees the new value. restoreViewport and persistViewport
 * share one text form, x,y with an optional zoom, under a key built from the master's path. The
 * tile arithmetic at the end uses no state and turns a viewport into whole picture pixels.
 */
#include "app/model/CanvasState.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/util/NumberFormat.hpp"

namespace velnor::app {

namespace {

/// A whole decimal field that reads as a finite number; "inf", "nan", hex and
/// padded text are refused.
std::optional<double> finiteField(const std::string& field) {
    double value = 0;
    if (!NumberFormat::parseDouble(field, value) || !std::isfinite(value)) return std::nullopt;
    return value;
}

/// Shortest round-trip text, with ".0" on whole numbers written without a point.
std::string storedNumber(double value) {
    std::string text = NumberFormat::shortest(value);
    // Text made only of digits and minus signs has no point yet: 120 becomes 120.0, while 0.5
    // stays as it is.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

CanvasState::CanvasState(QObject* parent) : CanvasState(Settings(), parent) {}

CanvasState::CanvasState(Settings settings, QObject* parent) : QObject(parent), settings_(std::move(settings)) {}

void CanvasState::setZoomLevel(double value) {
    if (value == zoomLevel_) return;
    zoomLevel_ = value;
    Q_EMIT zoomLevelChanged(value);
}

void CanvasState::setFitLevel(double value) {
    if (value == fitLevel_) return;
    fitLevel_ = value;
    Q_EMIT fitLevelChanged(value);
}

void CanvasState::setIsAtFit(bool value) {
    if (value == isAtFit_) return;
    isAtFit_ = value;
    Q_EMIT isAtFitChanged(value);
}

void CanvasState::setVisibleUnit(const std::optional<QRectF>& value) {
    if (value == visibleUnit_) return;
    visibleUnit_ = value;
    Q_EMIT visibleUnitChanged();
}

void CanvasState::setWholeImageVisible(bool value) {
    if (value == wholeImageVisible_) return;
    wholeImageVisible_ = value;
    Q_EMIT wholeImageVisibleChanged(value);
}

std::string CanvasState::viewportKey(const std::filesystem::path& master) {
    return "scrollOrigin:" + master.string();
}

void CanvasState::restoreViewport(const std::filesystem::path& master) {
    // Cleared before anything is read, so a master without a usable entry does not inherit the
    // previous master's origin and zoom.
    savedScrollOrigin.reset();
    savedZoom.reset();
    const auto text = settings_.string(viewportKey(master));
    if (!text) return;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= text->size()) {
        const auto comma = text->find(',', start);
        const auto end = comma == std::string::npos ? text->size() : comma;
        // Empty fields are skipped, so 12.0,,8.5 reads as two fields and a trailing comma adds
        // none.
        if (end > start) fields.push_back(text->substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (fields.size() < 2) return;
    const auto x = finiteField(fields[0]);
    const auto y = finiteField(fields[1]);
    if (!x || !y) return;
    savedScrollOrigin = QPointF(*x, *y);
    // An unreadable zoom leaves savedZoom unset while the origin just read stays.
    if (fields.size() >= 3) savedZoom = finiteField(fields[2]);
}

void CanvasState::persistViewport(const std::filesystem::path& master) {
    if (!savedScrollOrigin) return;
    std::string text = storedNumber(savedScrollOrigin->x()) + "," + storedNumber(savedScrollOrigin->y());
    if (savedZoom) text += "," + storedNumber(*savedZoom);
    settings_.set(viewportKey(master), text);
}

namespace TileMath {

// Left and top round down, right and bottom round up, and the picture's edges limit both. An
// offset of 10.4 with a width of 100 gives left 10 and right edge 111, so the width is 101.
std::optional<PixelRect> visibleRect(QPointF contentOffset, QSizeF viewportSize, std::int64_t imageWidth,
                                     std::int64_t imageHeight) {
    const auto left = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(contentOffset.x())));
    const auto top = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(contentOffset.y())));
    const auto right = std::min<std::int64_t>(
        imageWidth, static_cast<std::int64_t>(std::ceil(contentOffset.x() + viewportSize.width())));
    const auto bottom = std::min<std::int64_t>(
        imageHeight, static_cast<std::int64_t>(std::ceil(contentOffset.y() + viewportSize.height())));
    // A viewport wholly outside the picture ends with equal or crossed edges.
    if (left >= right || top >= bottom) return std::nullopt;
    return PixelRect{left, top, right - left, bottom - top};
}

}  // namespace TileMath

}  // namespace velnor::app
