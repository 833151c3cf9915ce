#pragma once
#include <QCheckBox>
#include <QHBoxLayout>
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

/// The parts every folding card and group is made of, laid in a column on their owner: a header row that takes a
/// click on every pixel, the chevron showing whether it is open, and below the header the body holding the rows
/// (12 pixels apart). The owner lays its own controls into `row` before `addChevronAndBody` puts the chevron at the
/// row's end so far.
class Disclosure {
public:
    /// The header on top of `owner`'s column, `bodyGap` pixels above the body; controls `rowGap` pixels apart.
    Disclosure(QWidget* owner, int bodyGap, int rowGap);

    /// The chevron (a symbol of `points`) in the header row and the body below the header, its first row `bodyTop`
    /// pixels down, in the row font when `rowFont` (else the owner's).
    void addChevronAndBody(qreal points, int bodyTop, bool rowFont);
    /// Turns the chevron open or closed and shows or hides the body, which grows into view when `animated`.
    void show(bool open, bool animated);

    CardHeader* header = nullptr;
    QHBoxLayout* row = nullptr;
    Chevron* chevron = nullptr;
    QWidget* body = nullptr;
    QVBoxLayout* contentLayout = nullptr;

private:
    QWidget* owner_;
    QVBoxLayout* column_;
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
    QVBoxLayout* contentLayout() const { return parts_.contentLayout; }

    CardHeader* header() const { return parts_.header; }
    QLabel* titleLabel() const { return title_; }
    Chevron* chevron() const { return parts_.chevron; }
    QWidget* body() const { return parts_.body; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    bool expanded_;
    bool foldable_ = true;
    Disclosure parts_;
    QLabel* title_;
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
    bool hasContent() const { return parts_.contentLayout->count() > 0; }
    void addRow(QWidget* row);

    CardHeader* header() const { return parts_.header; }
    QCheckBox* checkBox() const { return checkBox_; }
    QLabel* titleLabel() const { return title_; }
    HelpPopover* helpButton() const { return help_; }
    Chevron* chevron() const { return parts_.chevron; }
    QWidget* body() const { return parts_.body; }

Q_SIGNALS:
    void isOnChanged(bool on);
    void expandedChanged(bool expanded);

private:
    void refresh(bool animated);

    bool isOn_;
    bool expanded_;
    bool foldable_ = true;
    Disclosure parts_;
    QCheckBox* checkBox_;
    QLabel* title_;
    HelpPopover* help_ = nullptr;
};

/// An "Advanced" disclosure group inside a card; no chrome of its own.
class AdvancedRows : public QWidget {
    Q_OBJECT
public:
    explicit AdvancedRows(bool expanded, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    void addRow(QWidget* row);

    CardHeader* header() const { return parts_.header; }
    Chevron* chevron() const { return parts_.chevron; }
    QWidget* body() const { return parts_.body; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    bool expanded_;
    Disclosure parts_;
};

}  // namespace velnor::app
