#pragma once
#include <QFrame>
#include <QString>
#include <QToolButton>

#include <optional>

namespace velnor::app {

/// The small help button beside a label: a secondary-coloured information symbol
/// whose click opens a popup beside it (on its trailing side) with the help text
/// and, when given, a technical detail line below it in monospaced type. A click
/// outside the popup, or on the button again, closes it. Main thread only.
class HelpPopover : public QToolButton {
    Q_OBJECT
public:
    /// Width of the popup's text column, pixels; the text wraps inside it.
    static constexpr int textWidth = 260;
    /// Space around the popup's content, pixels.
    static constexpr int margin = 12;
    /// Space between the text and the detail, pixels.
    static constexpr int rowSpacing = 8;

    explicit HelpPopover(const QString& text, const std::optional<QString>& detail = std::nullopt,
                         QWidget* parent = nullptr);
    ~HelpPopover() override;

    const QString& text() const { return text_; }
    const std::optional<QString>& detail() const { return detail_; }
    /// Whether the popup is open.
    bool isShown() const;
    /// The popup window; made on the first click, null before.
    QFrame* popup() const { return popup_; }

    QSize sizeHint() const override;

    /// The detail line's font: the monospaced form of the caption font. The
    /// system's fixed font when its glyphs all have one width, else an
    /// installed family whose glyphs do, so the flag lines up on any machine.
    static QFont detailFont();
    /// `preferred` when its glyphs all have one width; otherwise an installed
    /// family that has, at `preferred`'s size (`preferred` itself when none has).
    static QFont monospaced(const QFont& preferred);
    /// Whether the letters, digits and signs of `font` all advance by one width.
    static bool hasOneGlyphWidth(const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setShown(bool shown);
    void buildPopup();
    void placePopup();
    /// The symbol's size, pixels: the pixel size of the 11-point system font.
    int symbolSize() const;

    QString text_;
    std::optional<QString> detail_;
    QFrame* popup_ = nullptr;
};

}  // namespace velnor::app
