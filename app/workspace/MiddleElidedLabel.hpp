#pragma once
#include <QLabel>
#include <QString>

namespace velnor::app {

/// A one-line label that shows as much of its text as fits, cutting the
/// middle out (with "…") when the text is wider than the label.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);

    /// The whole text; what shows is that text, elided to the label's width.
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    /// Where the text is cut when it does not fit: the middle (the default), or
    /// the end for texts whose numbers must never be cut apart.
    void setElideMode(Qt::TextElideMode mode);

    /// The height one line of `font` needs to show every glyph of a file name
    /// whole: the font's line height, grown evenly above and below when a
    /// glyph such as the underscore reaches below the font's descent, so that
    /// text centred in it keeps that glyph inside.
    static int lineHeight(const QFont& font);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString full_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

}  // namespace velnor::app
