#pragma once
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/PanelCards.hpp"
#include "app/stacking/StackFrame.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QMimeData;
class QPushButton;
class QStackedWidget;

namespace velnor::app {

class FolderOpener;
class StackFramesCard;
class StackModel;

/// How a frame's detail line is drawn.
enum class FrameDetailStyle { plain, warning, missing };

/// The second line of a frame row.
struct FrameDetail {
    std::string text;
    FrameDetailStyle style = FrameDetailStyle::plain;
    bool operator==(const FrameDetail&) const = default;
};

/// The plural title of a kind: "Lights", "Darks", "Flats" or "Biases".
QString frameKindTitle(FrameKind kind);

/// One kind's row of the frames card: its title, a warning triangle while an
/// included frame of the kind does not match, and the included count. Clicking
/// selects the kind; files dragged onto it are added as that kind.
class FrameKindRow : public QWidget {
    Q_OBJECT
public:
    FrameKindRow(StackFramesCard& card, FrameKind kind, QWidget* parent = nullptr);

    FrameKind kind() const { return kind_; }
    /// "15", or "12 of 15" when some are left out.
    const QString& countText() const { return count_; }
    bool showsWarning() const { return warning_; }
    /// Reads the kind's frames again.
    void refresh();

    /// The help of the warning triangle.
    static QString warningHelp();
    /// How much of the accent fills the row: the selected kind's, a hovered one's.
    static constexpr qreal selectedFill = 0.18;
    static constexpr qreal hoveredFill = 0.05;
    /// How much of the accent fills this row now; 0 for none.
    qreal fill() const;
    /// The colour of the count, legible on a row with this much accent fill on the card.
    static QColor countColor(bool hasFrames, qreal fill, const QPalette& palette);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QRect warningRect() const;

    StackFramesCard& card_;
    FrameKind kind_;
    QString count_;
    bool warning_ = false;
    int total_ = 0;
};

/// The rows of the open frame list: `StackModel::listedFrames` of one kind.
class FrameListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { frameRole = Qt::UserRole + 1, detailTextRole, detailStyleRole, includedRole, missingRole, pathRole };

    explicit FrameListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setRows(std::vector<StackFrame> rows, std::vector<std::optional<FrameDetail>> details);
    const std::vector<StackFrame>& rows() const { return rows_; }

private:
    std::vector<StackFrame> rows_;
    std::vector<std::optional<FrameDetail>> details_;
};

/// Draws a frame row: include checkbox, name and detail line.
class FrameRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit FrameRowDelegate(StackFramesCard& card, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    /// Where the checkbox of a row drawn in `rowRect` sits.
    static QRect checkBoxRect(const QRect& rowRect);
    /// Where the text of a row's detail line is drawn, right of its symbol when the style has one.
    static QRect detailRect(const QRect& rowRect, FrameDetailStyle style);
    /// The detail line as drawn `width` pixels wide in `font`: whole when it
    /// fits, else shortened by what matters least first (the light part's
    /// explanation, the row's `fileName` at the end of a reason, the light
    /// part, the figures after each verdict's reason, the parts in front of the
    /// last) and at last cut at its end, so that the reasons still read.
    static QString shownDetail(const QString& text, const QFont& font, int width, const QString& fileName = {});
    /// The colour of a row's file name, legible on the card, or on the selection when `selected`.
    static QColor nameColor(bool included, bool missing, const QPalette& palette, bool selected = false);
    /// The colour of a row's detail line, legible on the card, or on the selection when `selected`.
    static QColor detailColor(FrameDetailStyle style, const QPalette& palette, bool selected = false);
    /// What a selected row is filled with: the accent, partly clear.
    static QColor selectionFill(const QPalette& palette);
    /// A selected row's background as drawn on the card, opaque.
    static QColor selectionSurface(const QPalette& palette);

private:
    StackFramesCard& card_;
};

/// The list of the open kind: extended selection; Delete removes the selection;
/// a click on a row's checkbox includes or excludes without touching the selection.
class FrameListView : public QListView {
    Q_OBJECT
public:
    explicit FrameListView(StackFramesCard& card, QWidget* parent = nullptr);
    /// The row whose checkbox is at this viewport point, else invalid.
    QModelIndex checkBoxAt(const QPoint& position) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    StackFramesCard& card_;
};

/// The framed section under the selected kind's row: its frame list with the
/// footer, or the empty text with an add button. Files dropped on it are added
/// as the open kind.
class FrameSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumListHeight = 160;
    /// Room below the framed list, pixels.
    static constexpr int bottomPadding = 10;

    explicit FrameSection(StackFramesCard& card, QWidget* parent = nullptr);

    FrameListView* list() const { return list_; }
    FrameListModel* rows() const { return rows_; }
    QLabel* emptyLabel() const { return emptyLabel_; }
    QPushButton* emptyAddButton() const { return emptyAdd_; }
    QPushButton* footerAddButton() const { return footerAdd_; }
    QCheckBox* flaggedOnlyBox() const { return flaggedOnly_; }
    /// Whether the empty text shows in place of the list.
    bool showsEmptyState() const;
    /// Reads the open kind's rows, the footer and the selection again.
    void refresh();
    /// Selects in the list exactly the rows of `StackModel::frameSelection`.
    void applySelection();

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void selectionEdited();
    void showContextMenu(const QPoint& position);

    StackFramesCard& card_;
    QStackedWidget* pages_;
    QLabel* emptyLabel_;
    QPushButton* emptyAdd_;
    FrameListView* list_;
    FrameListModel* rows_;
    QPushButton* footerAdd_;
    QCheckBox* flaggedOnly_;
    bool syncing_ = false;
};

/// The "Frames" card of the stacking inspector: one row per frame kind with its
/// count, the open kind's frame list below its row, and the lights' sort menu in
/// the header while some light has a quality. Holds no frame data: it reads and
/// changes the stacking model.
class StackFramesCard : public PanelCard {
    Q_OBJECT
public:
    explicit StackFramesCard(StackModel& model, FolderOpener& folders, QWidget* parent = nullptr);
    explicit StackFramesCard(StackModel& model, QWidget* parent = nullptr);

    /// The detail line of a frame under this sort and reference light: "Missing",
    /// else the verdict note of a frame left out, else the note or capture
    /// caption, the light part (Light and capture order only), "Reference" and
    /// the warning, joined by " · ".
    static std::optional<FrameDetail> detail(const StackFrame& frame, const FrameSort& sort,
                                             const std::optional<std::filesystem::path>& reference);

    StackModel& model() const { return model_; }
    std::optional<FrameKind> dropTarget() const { return dropTarget_; }
    std::optional<FrameKind> hoveredKind() const { return hoveredKind_; }
    bool isRunning() const;

    /// The header's sort menu (hidden while no light has a quality).
    QComboBox* sortMenu() const { return sort_; }
    FrameKindRow* kindRow(FrameKind kind) const;
    FrameSection* section() const { return section_; }

    /// The row checkbox's change: the whole selection when the frame is selected, else the frame alone.
    void setIncluded(const StackFrame& frame, bool included);
    /// The menu of a right-click on these rows; with none, only "Add Files…".
    QMenu* contextMenu(const std::set<std::filesystem::path>& urls, QWidget* parent);
    /// "Show in Folder": opens each folder of these files once.
    void showInFolder(const std::set<std::filesystem::path>& urls);
    /// Opens the add panel for a kind.
    void addFiles(FrameKind kind);

    // The row and section report hovering and drags here.
    void setHoveredKind(std::optional<FrameKind> kind);
    void clearHoveredKind(FrameKind kind);
    /// Whether a drag carrying these data may drop: files, and no run going.
    bool acceptsDrag(const QMimeData* data) const;
    void setDropTarget(std::optional<FrameKind> kind);
    void clearDropTarget(FrameKind kind);
    void dropOnRow(FrameKind kind, const std::vector<std::filesystem::path>& urls);
    void dropOnList(FrameKind kind, const std::vector<std::filesystem::path>& urls);
    void selectKind(FrameKind kind);

private:
    void refresh();
    void refreshSort();
    void placeSection();
    /// The section of a newly opened kind fades in with the card's spring.
    void fadeInSection();
    void updateRows();

    StackModel& model_;
    FolderOpener& folders_;
    std::optional<FrameKind> dropTarget_;
    std::optional<FrameKind> hoveredKind_;
    QComboBox* sort_;
    std::vector<FrameKindRow*> rows_;
    FrameSection* section_;
};

/// The file paths a drag carries, in drop order; local files only.
std::vector<std::filesystem::path> droppedPaths(const QMimeData* data);

}  // namespace velnor::app
