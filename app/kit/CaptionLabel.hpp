#pragma once
#include <QLabel>

namespace velnor::app {

/// A caption line whose new text fades in with the caption spring. The fade
/// is drawn by the label itself (no graphics effect), so the text shows after
/// any change of layout or window size, at every moment of the fade and after.
class CaptionLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(qreal textOpacity READ textOpacity WRITE setTextOpacity)
public:
    /// The opacity a new text starts the fade from.
    static constexpr qreal fadeStart = 0.3;

    explicit CaptionLabel(QWidget* parent = nullptr);

    /// Shows `text`; a change fades in while the label is visible.
    void showText(const QString& text);

    qreal textOpacity() const { return opacity_; }
    void setTextOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal opacity_ = 1.0;
};

}  // namespace velnor::app
