#pragma once
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>

#include <optional>

#include "app/model/SkyMaskBrush.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/image/CropRect.hpp"

namespace velnor::app {

class SkyMaskSession;

/// What the object-box editor reads of the window model and asks it to do.
/// The window model implements it; the editor never owns it. Any of the
/// actions may close or open the session; the editor asks for the session
/// afresh after each of them. An action must not destroy the editor before it
/// returns (the editor is inside its own event handler then): use deleteLater.
class SkySampleEditorHost {
public:
    virtual ~SkySampleEditorHost() = default;

    /// The published development picture (any resolution); null when there is none.
    virtual QImage fitImage() const = 0;
    /// The published picture's size in master pixels (its width and height).
    virtual QSize imageSize() const = 0;
    /// The loaded master's size turned by the recipe's rotation; none without a master.
    virtual std::optional<QSize> turnedMasterSize() const = 0;
    /// The recipe's crop, if any.
    virtual std::optional<CropRect> recipeCrop() const = 0;
    /// The current sample report of the gradient remover; null when there is none.
    virtual const GradientRemover::SampleReport* skySampleReport() const = 0;
    /// How `box` is coloured (see `skySampleStatus` beside `SkyMaskSession`).
    virtual GradientRemover::SampleStatus skySampleStatus(const GradientRemover::SampleBox& box) const = 0;
    /// The open object-box session; null when none is open.
    virtual SkyMaskSession* skyMaskSession() const = 0;
    /// The session's `byHand` while one is open, else the recipe's flag.
    virtual bool skyMaskByHand() const = 0;
    /// The banner about frames left out of the stack, when it is shown.
    virtual std::optional<QString> visibleExclusionBanner() const = 0;

    /// Begins a stroke on the report's box under `master`; nothing without a report, box or session.
    virtual void beginSkyMaskStroke(QPointF master, SkyMaskBrush brush) = 0;
    /// Continues the stroke on the report's box under `master`; nothing without a report, box or session.
    virtual void continueSkyMaskStroke(QPointF master, SkyMaskBrush brush) = 0;
    /// Done: closes the session and writes its marks into the recipe.
    virtual void finishSkySamplesEditing() = 0;
    /// Cancel: closes the session; the recipe is not touched.
    virtual void cancelSkySamplesEditing() = 0;
    /// "Suggested Boxes": fills the session from the current report (or the empty report).
    virtual void fillSkyMaskFromAutomatic() = 0;
    /// Opens a session when the recipe removes the gradient, a report exists and none is open.
    virtual void beginSkySamplesEditing() = 0;
};

}  // namespace velnor::app
