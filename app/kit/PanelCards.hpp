#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace velnor::app {

class HelpPopover;

/// Shows or hides a card's body or one of its rows; one that appears grows
/// from nothing with the snap spring when `animated` and its window is shown.
void revealRow(QWidget* row, bool shown, bool animated);

/// A card's frame: content padded 12 pixels on every edge over a rounded
/// (radius 8) fill of `Panel::cardBackground`, no border and no shadow, as wide
/// as its container with the content at the leading edge.
class CardChrome : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 12;
    static constexpr qreal radius = 8;

    explicit CardChrome(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The disclosure chevron of a card header: a "v" pointing down when open and
/// to the right when closed, in the secondary colour.
class Chevron : public QWidget {
    Q_OBJECT
public:
    /// `points`: the size of the symbol's font (10 in card headers, 9 in groups).
    explicit Chevron(qreal points, QWidget* parent = nullptr);
    void setOpen(bool open);
    bool isOpen() const { return open_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal points_;
    bool open_ = false;
};

/// A header row whose every pixel (its empty space included) takes a click.
class CardHeader : public QWidget {
    Q_OBJECT
public:
    explicit CardHeader(QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

/// A titled card opened and closed by a click on its header, with an optional
/// accessory control between the title and the chevron. Whether it is open
/// belongs to the caller: `expandedChanged` reports a header click, and the
/// caller's state is shown again through `setExpanded`.
class PanelCard : public CardChrome {
    Q_OBJECT
public:
    PanelCard(const QString& title, bool expanded, QWidget* accessory = nullptr, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    /// A card that does not fold shows no chevron and ignores header clicks.
    bool isFoldable() const { return foldable_; }
    void setFoldable(bool foldable);
    /// Adds a row to the card's content (12 pixels between rows, row font).
    void addRow(QWidget* row);
    QVBoxLayout* contentLayout() const { return contentLayout_; }

    CardHeader* header() const { return header_; }
    QLabel* titleLabel() const { return title_; }
    Chevron* chevron() const { return chevron_; }
    QWidget* body() const { return body_; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    void showBody(bool animated);

    bool expanded_;
    bool foldable_ = true;
    CardHeader* header_;
    QLabel* title_;
    Chevron* chevron_;
    QWidget* body_;
    QVBoxLayout* contentLayout_;
};

/// A card whose header carries an on/off checkbox, the title, an optional help
/// button and the chevron. Its rows show only while it is open, switched on and
/// holding content; a card without content is a header only. Both states
/// belong to the caller (`isOnChanged`, `expandedChanged` report the user's
/// changes; `setOn`, `setExpanded` show the caller's state).
class SwitchCard : public CardChrome {
    Q_OBJECT
public:
    SwitchCard(const QString& title, bool isOn, bool expanded, const std::optional<QString>& help = std::nullopt,
               QWidget* parent = nullptr);

    bool isOn() const { return isOn_; }
    void setOn(bool on);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    /// A card that does not fold shows no chevron and ignores header clicks.
    bool isFoldable() const { return foldable_; }
    void setFoldable(bool foldable);
    /// Open, switched on and holding content.
    bool showsRows() const;
    bool hasContent() const { return contentLayout_->count() > 0; }
    void addRow(QWidget* row);

    CardHeader* header() const { return header_; }
    QCheckBox* checkBox() const { return checkBox_; }
    QLabel* titleLabel() const { return title_; }
    HelpPopover* helpButton() const { return help_; }
    Chevron* chevron() const { return chevron_; }
    QWidget* body() const { return body_; }

Q_SIGNALS:
    void isOnChanged(bool on);
    void expandedChanged(bool expanded);

private:
    void refresh(bool animated);

    bool isOn_;
    bool expanded_;
    bool foldable_ = true;
    CardHeader* header_;
    QCheckBox* checkBox_;
    QLabel* title_;
    HelpPopover* help_ = nullptr;
    Chevron* chevron_;
    QWidget* body_;
    QVBoxLayout* contentLayout_;
};

/// An "Advanced" disclosure group inside a card; no chrome of its own.
class AdvancedRows : public QWidget {
    Q_OBJECT
public:
    explicit AdvancedRows(bool expanded, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    void addRow(QWidget* row);

    CardHeader* header() const { return header_; }
    Chevron* chevron() const { return chevron_; }
    QWidget* body() const { return body_; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    void showBody(bool animated);

    bool expanded_;
    bool foldable_ = true;
    CardHeader* header_;
    Chevron* chevron_;
    QWidget* body_;
    QVBoxLayout* contentLayout_;
};

}  // namespace velnor::app
