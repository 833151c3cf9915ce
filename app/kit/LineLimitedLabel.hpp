#pragma once
#include <QLabel>
#include <QString>
#include <QStringList>

namespace velnor::app {

/// A word-wrapped plain-text label that shows at most `maximumLines` lines
/// from the top, the last one ending in "…" when the text needs more. `text()`
/// stays the whole text (for tooltips and tests).
class LineLimitedLabel : public QLabel {
    Q_OBJECT
public:
    explicit LineLimitedLabel(int maximumLines, QWidget* parent = nullptr);

    /// The lines shown at `width` pixels with `font`: wrapped at word
    /// boundaries, at most `maximumLines`, the last elided when text is left.
    static QStringList shownLines(const QString& text, const QFont& font, int width, int maximumLines);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maximumLines_;
};

}  // namespace velnor::app
