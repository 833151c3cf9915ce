#pragma once
#include <QPushButton>

namespace velnor::app {

/// A button drawn as a link: its text alone, in the palette's link colour
/// (brought to body-text contrast against the window and a card on it), with
/// no frame or padding. Disabled, it is drawn in the secondary text tone, so it
/// reads as text that cannot be clicked in the light and the dark appearance.
/// The colours are taken from the palette when it paints, so they follow every
/// change of appearance.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr);

    /// The colour the text is drawn in now.
    QColor textColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velnor::app
