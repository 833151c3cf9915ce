/*
 * Holds a crop rectangle while aspects and quarter turns are tried, then writes the result into a
 * recipe. The draft is kept in pixels of the turned frame, which is derived from the fixed start
 * frame and the accumulated turn, so draft and turn have to change together. Aspect changes re-fit
 * the draft and pass it through the setter that signals. That setter stores a rectangle as given;
 * it is made valid for the frame only when the finished crop is asked for.
 */
#include "app/document/CropSession.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velnor::app {

namespace {
// NaN and infinity fail the first test. The bounds keep the later casts to whole pixels defined
// and at least 1.
bool usableSide(double v) {
    return std::isfinite(v) && v >= 1 && v < static_cast<double>(std::numeric_limits<std::int32_t>::max());
}
}  // namespace

std::unique_ptr<CropSession> CropSession::create(const CropRect& draft, QSizeF startFrame, QObject* parent) {
    if (!usableSide(startFrame.width()) || !usableSide(startFrame.height())) return nullptr;
    return std::unique_ptr<CropSession>(new CropSession(draft, startFrame, parent));
}

CropSession::CropSession(const CropRect& draft, QSizeF startFrame, QObject* parent)
    : QObject(parent), draft_(draft), startFrame_(startFrame) {}

QSizeF CropSession::frameSize() const {
    // The casts drop fractions, so a start frame 100.7 wide counts as 100 pixels.
    const auto size = QuarterTurns::size(turn_, static_cast<std::int64_t>(startFrame_.width()),
                                         static_cast<std::int64_t>(startFrame_.height()));
    return {static_cast<double>(size.width), static_cast<double>(size.height)};
}

std::optional<CropRect> CropSession::finishedCrop() const {
    const QSizeF frame = frameSize();
    const auto W = static_cast<std::int64_t>(frame.width());
    const auto H = static_cast<std::int64_t>(frame.height());
    // The minimum gives way to a small frame: a draft 10 wide becomes 64 in a 4000 wide frame, but
    // 50 in a 50 wide one.
    const std::int64_t width = std::min(W, std::max(draft_.width, std::min(minSide, W)));
    const std::int64_t height = std::min(H, std::max(draft_.height, std::min(minSide, H)));
    // Neither side exceeds the frame here, so W - width is not negative and the origin ends
    // between 0 and that value.
    const CropRect crop{std::min(W - width, std::max<std::int64_t>(draft_.x, 0)),
                        std::min(H - height, std::max<std::int64_t>(draft_.y, 0)), width, height};
    if (crop == fullFrameCrop(frame)) return std::nullopt;
    return crop;
}

Recipe CropSession::applied(const Recipe& recipe) const {
    Recipe result = recipe.turned(turn_, static_cast<std::int64_t>(startFrame_.width()),
                                  static_cast<std::int64_t>(startFrame_.height()));
    // Replaces whatever crop the turned recipe carries, because the draft is already in turned
    // coordinates.
    result.crop = finishedCrop();
    return result;
}

void CropSession::setDraft(const CropRect& draft) {
    if (draft == draft_) return;
    draft_ = draft;
    Q_EMIT draftChanged(draft_);
}

void CropSession::setAspectFlipped(bool flipped) {
    if (flipped == aspectFlipped_) return;
    aspectFlipped_ = flipped;
    Q_EMIT aspectFlippedChanged(aspectFlipped_);
}

void CropSession::choose(CropAspect aspect) {
    if (aspect != aspect_) {
        aspect_ = aspect;
        Q_EMIT aspectChanged(aspect_);
    }
    const QSizeF frame = frameSize();
    if (const auto r = CropAspects::ratio(aspect_, frame, aspectFlipped_))
        setDraft(CropMath::fitted(draft_, *r, frame, minSide));
}

void CropSession::flipAspect() {
    if (aspect_ == CropAspect::free || aspect_ == CropAspect::square) return;
    setAspectFlipped(!aspectFlipped_);
    const QSizeF frame = frameSize();
    if (const auto r = CropAspects::ratio(aspect_, frame, aspectFlipped_)) {
        // Exchanges the sides about the same centre: x 100, width 300 and height 200 give x 150
        // and width 200, with the centre still at 250.
        const CropRect swapped{draft_.x + (draft_.width - draft_.height) / 2,
                               draft_.y + (draft_.height - draft_.width) / 2, draft_.height, draft_.width};
        setDraft(CropMath::fitted(swapped, *r, frame, minSide));
    }
}

bool CropSession::rotate(QuarterTurn by) {
    if (by != QuarterTurn::clockwise && by != QuarterTurn::counterclockwise) return false;
    // Read before the turn changes, since the draft is still in this frame's coordinates.
    const QSizeF frame = frameSize();
    const CropRect draft = QuarterTurns::rect(by, draft_, static_cast<std::int64_t>(frame.width()),
                                              static_cast<std::int64_t>(frame.height()));
    const bool flips =
        aspect_ == CropAspect::fourThree || aspect_ == CropAspect::threeTwo || aspect_ == CropAspect::sixteenNine;
    // Every field changes before anyone is told, so a listener never sees the
    // turned draft against the old frame.
    const bool draftMoved = draft != draft_;
    draft_ = draft;
    turn_ = QuarterTurns::followed(turn_, by);
    if (flips) aspectFlipped_ = !aspectFlipped_;
    if (draftMoved) Q_EMIT draftChanged(draft_);
    Q_EMIT turnChanged(turn_);
    if (flips) Q_EMIT aspectFlippedChanged(aspectFlipped_);
    return true;
}

}  // namespace velnor::app
