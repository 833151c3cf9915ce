#pragma once
#include <QAbstractListModel>
#include <QFont>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/project/ProjectPackage.hpp"
#include "core/util/IsoDate.hpp"

namespace velnor::app {

/// The rows of the project card's version list, one per project version in
/// project order. A new list is taken row by row: versions that went are
/// removed, versions that came are inserted, the others stay; a list whose
/// remaining versions changed order, or that names a number twice, is taken
/// whole. Captions (date,
/// frame counts and the master's size on disk) are made on a worker thread;
/// until a row's first caption arrives it has none, and a row whose caption is
/// made again keeps the one it had meanwhile. Made and used on the GUI thread.
class VersionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        /// The version number (qint64).
        numberRole = Qt::UserRole + 1,
        /// Whether the version's master is the loaded one (bool).
        loadedRole,
        /// The caption, empty until it has been made (QString).
        captionRole,
        /// The name of the row's symbol (QString).
        symbolRole,
    };

    explicit VersionListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    /// Display: "Version n"; tooltip: "Open this version in Adjust"; and the roles above.
    QVariant data(const QModelIndex& index, int role) const override;

    /// Takes the versions of `package` (none without a loaded package), with
    /// `loaded` the number of the loaded version. A changed package makes every
    /// caption again; otherwise only new rows and rows whose record changed get one.
    void setVersions(const std::vector<ProjectVersion>& versions, const std::optional<ProjectPackage>& package,
                     std::optional<std::int64_t> loaded);
    /// Marks version `number` as the loaded one (none: no row is).
    void setLoaded(std::optional<std::int64_t> number);
    /// Makes every caption again (the masters' sizes may have changed on disk).
    void refreshCaptions();

    /// The row of version `number`, or -1.
    int rowOf(std::int64_t number) const;
    /// The version number of `row`, which must exist.
    std::int64_t number(int row) const { return rows_[static_cast<std::size_t>(row)].number; }
    /// Captions asked of the worker whose answer has not arrived yet.
    bool isMakingCaptions() const { return pendingJobs_ > 0; }

    /// The fonts a row's title and caption are drawn in: with the captions the
    /// worker measures how wide each row's texts are.
    void setFonts(const QFont& title, const QFont& caption);
    /// How wide the widest row's texts are, pixels: its title, or its caption
    /// and 2 pixels; 0 before the first captions arrive.
    int widestText() const { return widest_; }

Q_SIGNALS:
    /// `widestText` changed.
    void widestTextChanged();

public:

    /// What a caption is made from.
    struct Summary {
        Date stackedAt;
        std::int64_t aligned = 0;
        /// The lights the run was given: stacked, left out and unreadable.
        std::int64_t total = 0;
        bool operator==(const Summary&) const = default;
    };
    static Summary summary(const StackRecord& record);

private:
    struct Row {
        std::int64_t number = 0;
        Summary summary;
        QString caption;
        /// How wide the title and the caption are, as `widestText` counts.
        int width = 0;
        /// The caption job whose answer this row waits for; 0 when none.
        std::uint64_t job = 0;
    };
    /// Makes the captions of `rows` (indexes into `rows_`) on the worker.
    void makeCaptions(const std::vector<std::size_t>& rows);
    struct Made {
        std::int64_t number = 0;
        QString caption;
        int width = 0;
    };
    void captionsMade(std::uint64_t job, const std::vector<Made>& captions);
    void updateWidest();
    /// Takes `wanted` whole, when it cannot be reached row by row.
    void reset(std::vector<Row> wanted);
    void emitChanged(int row);

    std::vector<Row> rows_;
    std::optional<ProjectPackage> package_;
    std::optional<std::int64_t> loaded_;
    QFont titleFont_;
    QFont captionFont_;
    bool measures_ = false;
    int widest_ = 0;
    std::uint64_t lastJob_ = 0;
    int pendingJobs_ = 0;
};

}  // namespace velnor::app
