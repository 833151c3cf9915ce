#pragma once
#include <QString>
#include <QToolButton>

#include <memory>

class QVariantAnimation;

namespace velnor::app {

/// A tool button that shows a symbol (drawn in the palette's text colour, as
/// `symbolIcon` draws it) and moves it: a new symbol replaces the old one with
/// a transition, the old one shrinking and fading out as the new one grows in
/// on a gently damped spring (0.3 s response, damping fraction 0.85); and
/// `bounce()` makes the symbol dip and spring back once. A button that is not
/// on screen changes its symbol at once.
class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int replaceMs = 300;
    static constexpr int bounceMs = 500;

    explicit SymbolButton(QWidget* parent = nullptr);
    ~SymbolButton() override;

    /// Shows the symbol `name`, with the replace transition when another symbol shows.
    void setSymbol(const QString& name);
    const QString& symbol() const;
    /// Bounces the symbol once.
    void bounce();

    bool isReplacing() const;
    bool isBouncing() const;
    QVariantAnimation* replaceAnimation() const { return replace_; }
    QVariantAnimation* bounceAnimation() const { return bounce_; }

    /// The spring of the replace transition: position (0 to 1, settling at 1)
    /// at `progress` (0 to 1) of the transition.
    static double spring(double progress);
    /// The symbol's size, as a share of its room, at `progress` of a bounce.
    static double bounceScale(double progress);

    struct Motion;

private:
    std::shared_ptr<Motion> motion_;
    QVariantAnimation* replace_ = nullptr;
    QVariantAnimation* bounce_ = nullptr;
};

}  // namespace velnor::app
