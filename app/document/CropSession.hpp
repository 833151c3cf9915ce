#pragma once
#include <QObject>
#include <QSizeF>

#include <memory>
#include <optional>

#include "app/ground/CropMath.hpp"
#include "core/develop/Recipe.hpp"
#include "core/image/CropRect.hpp"
#include "core/image/QuarterTurn.hpp"

namespace velnor::app {

/// One crop-and-turn edit of a picture, from its start until Done or Cancel.
/// `draft`, `aspect`, `aspectFlipped` and `turn` signal only when they change.
class CropSession : public QObject {
    Q_OBJECT
public:
    /// The smallest side the session finishes a crop with.
    static constexpr std::int64_t minSide = 64;

    /// A session on a picture of `startFrame` pixels (before the session's turn)
    /// starting from `draft`; nothing when a side of the frame is not a positive
    /// finite number of at least one whole pixel.
    static std::unique_ptr<CropSession> create(const CropRect& draft, QSizeF startFrame, QObject* parent = nullptr);

    const CropRect& draft() const { return draft_; }
    CropAspect aspect() const { return aspect_; }
    bool aspectFlipped() const { return aspectFlipped_; }
    QuarterTurn turn() const { return turn_; }
    QSizeF startFrame() const { return startFrame_; }

    /// The start frame in whole pixels, sides exchanged by a quarter turn.
    QSizeF frameSize() const;
    /// The draft made valid for the frame; nothing when that is the whole frame.
    std::optional<CropRect> finishedCrop() const;
    /// `recipe` turned by the session's turn, with its crop replaced by `finishedCrop`.
    Recipe applied(const Recipe& recipe) const;

    void setDraft(const CropRect& draft);
    /// Sets the aspect and re-fits the draft to its ratio.
    void choose(CropAspect aspect);
    /// Exchanges the ratio's sides (not for free or square) and re-fits the draft.
    void flipAspect();
    /// Turns the draft with the picture; only `clockwise` and `counterclockwise` are accepted.
    /// Returns whether the turn was made.
    bool rotate(QuarterTurn by);

Q_SIGNALS:
    void draftChanged(const velnor::CropRect& draft);
    void aspectChanged(velnor::app::CropAspect aspect);
    void aspectFlippedChanged(bool flipped);
    void turnChanged(velnor::QuarterTurn turn);

private:
    CropSession(const CropRect& draft, QSizeF startFrame, QObject* parent);
    void setAspectFlipped(bool flipped);

    CropRect draft_;
    CropAspect aspect_ = CropAspect::free;
    bool aspectFlipped_ = false;
    QuarterTurn turn_ = QuarterTurn::upright;
    QSizeF startFrame_;
};

}  // namespace velnor::app
