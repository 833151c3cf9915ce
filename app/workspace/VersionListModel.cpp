/*
 * Keeps one row per project version and changes the rows in place when a new list comes, so that
 * views keep their state where possible. Captions take a second path: makeCaptions stamps rows
 * with a job number and sends copies of their data to a pool thread, and captionsMade puts the
 * answers into the rows that still carry that number. The rows themselves are touched only on the
 * model's own thread. Row widths arrive with the captions and feed the widest text that views size
 * themselves by.
 */
#include "app/workspace/VersionListModel.hpp"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/ground/Strings.hpp"

namespace velnor::app {

VersionListModel::VersionListModel(QObject* parent) : QAbstractListModel(parent) {}

VersionListModel::Summary VersionListModel::summary(const StackRecord& record) {
    return {record.stackedAt, record.alignedCount, record.listedLights()};
}

// A flat list has no rows below a row, so a valid parent gets 0.
int VersionListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VersionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    // An empty loaded_ equals no number, so with nothing loaded no row is marked.
    const bool loaded = loaded_ == row.number;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QStringLiteral("Version %1").arg(row.number);
        case Qt::ToolTipRole: return QStringLiteral("Open this version in Adjust");
        case numberRole: return QVariant::fromValue<qint64>(row.number);
        case loadedRole: return loaded;
        case captionRole: return row.caption;
        case symbolRole: return loaded ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
        default: return {};
    }
}

// Until this is called each width stays 0. The widths are measured by the caption job, so new
// fonts send all the rows through it again.
void VersionListModel::setFonts(const QFont& title, const QFont& caption) {
    titleFont_ = title;
    captionFont_ = caption;
    measures_ = true;
    refreshCaptions();
}

// Looks at all rows, since the widest may have gone or become narrower. The signal comes only on a
// different result, which spares views a needless layout.
void VersionListModel::updateWidest() {
    int widest = 0;
    for (const Row& row : rows_) widest = std::max(widest, row.width);
    if (widest == widest_) return;
    widest_ = widest;
    Q_EMIT widestTextChanged();
}

int VersionListModel::rowOf(std::int64_t number) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].number == number) return static_cast<int>(i);
    return -1;
}

// Takes rowOf's -1 as nothing to do, so callers need not check that the version is listed. No
// roles are named, which tells views that any may have changed.
void VersionListModel::emitChanged(int row) {
    if (row >= 0) Q_EMIT dataChanged(index(row), index(row));
}

// loaded_ changes before the signals, because views may read data from within them. The old row
// loses its mark and the new one gains it, so both are announced.
void VersionListModel::setLoaded(std::optional<std::int64_t> number) {
    if (number == loaded_) return;
    const std::optional<std::int64_t> before = loaded_;
    loaded_ = number;
    if (before) emitChanged(rowOf(*before));
    if (number) emitChanged(rowOf(*number));
}

void VersionListModel::reset(std::vector<Row> wanted) {
    beginResetModel();
    rows_ = std::move(wanted);
    endResetModel();
}

// Checks whether removals and insertions alone can reach the new list, then removes, inserts,
// marks the loaded row and asks for captions. From 1, 2, 3 to 2, 3, 4: row 0 goes, 2 and 3 match,
// and 4 is inserted at row 2.
void VersionListModel::setVersions(const std::vector<ProjectVersion>& versions,
                                   const std::optional<ProjectPackage>& package, std::optional<std::int64_t> loaded) {
    const bool packageChanged = package != package_;
    package_ = package;
    std::vector<Row> wanted;
    wanted.reserve(versions.size());
    std::unordered_set<std::int64_t> wantedNumbers;
    bool unique = true;
    for (const ProjectVersion& version : versions) {
        wanted.push_back({version.number, summary(version.record), {}, 0});
        // insert().second is false for a number already in the set, so one repeat leaves unique
        // false.
        unique = wantedNumbers.insert(version.number).second && unique;
    }
    std::unordered_set<std::int64_t> shownNumbers;
    for (const Row& row : rows_) unique = shownNumbers.insert(row.number).second && unique;

    // The rows that stay must keep their order; a project file edited by hand
    // may list the same number twice: both are taken whole.
    bool sameOrder = unique;
    if (sameOrder) {
        // Walks the staying rows along the new list, passing over numbers that are new. With 1, 2
        // shown and 2, 1 wanted, row 1 meets 2 first, so the order has changed.
        std::size_t next = 0;
        for (const Row& row : rows_) {
            if (!wantedNumbers.contains(row.number)) continue;
            while (next < wanted.size() && !shownNumbers.contains(wanted[next].number)) ++next;
            if (next == wanted.size() || wanted[next].number != row.number) {
                sameOrder = false;
                break;
            }
            ++next;
        }
    }
    if (!sameOrder || rows_.empty() || wanted.empty()) {
        // Assigned directly, without setLoaded's signals, since the reset makes views read all
        // rows again.
        loaded_ = loaded;
        reset(std::move(wanted));
        std::vector<std::size_t> all(rows_.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        if (!all.empty()) makeCaptions(all);
        return;
    }

    // Versions that went, each run of neighbours at once, from the end.
    for (int last = static_cast<int>(rows_.size()) - 1; last >= 0; --last) {
        if (wantedNumbers.contains(rows_[static_cast<std::size_t>(last)].number)) continue;
        int first = last;
        while (first > 0 && !wantedNumbers.contains(rows_[static_cast<std::size_t>(first - 1)].number)) --first;
        // The last row is inclusive here but exclusive for erase, hence the + 1 below. Working
        // from the end keeps the indexes of rows not yet looked at valid.
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        // The row before first stays or does not exist, so the loop's own step goes on there.
        last = first;
    }

    // Versions that came, each run of neighbours at once; changed records noted.
    std::vector<std::size_t> toCaption;
    // at walks rows_ while i walks wanted. After the removals each remaining row is also in
    // wanted, so a mismatch means new versions start here.
    std::size_t at = 0;
    for (std::size_t i = 0; i < wanted.size();) {
        if (at < rows_.size() && rows_[at].number == wanted[i].number) {
            if (rows_[at].summary != wanted[i].summary) {
                rows_[at].summary = wanted[i].summary;
                toCaption.push_back(at);
            }
            ++at;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < wanted.size() && !shownNumbers.contains(wanted[end].number)) ++end;
        const auto count = end - i;
        if (count == 0) {
            // Cannot happen with the order checked above; taken whole all the same.
            loaded_ = loaded;
            reset(std::move(wanted));
            refreshCaptions();
            return;
        }
        // With at 2 and count 3, rows 2 to 4 are announced.
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + count) - 1);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(wanted.begin() + static_cast<std::ptrdiff_t>(i)),
                     std::make_move_iterator(wanted.begin() + static_cast<std::ptrdiff_t>(end)));
        endInsertRows();
        // These indexes stay right, because later insertions lie further down.
        for (std::size_t k = 0; k < count; ++k) toCaption.push_back(at + k);
        at += count;
        i = end;
    }
    // Comes after the insertions so that rowOf finds a loaded version that has just arrived.
    setLoaded(loaded);
    updateWidest();
    // Master sizes are read from the package, so the list is replaced by all rows instead of added
    // to, which would name some twice.
    if (packageChanged) {
        toCaption.resize(rows_.size());
        for (std::size_t i = 0; i < toCaption.size(); ++i) toCaption[i] = i;
    }
    if (!toCaption.empty()) makeCaptions(toCaption);
}

void VersionListModel::refreshCaptions() {
    std::vector<std::size_t> all(rows_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (!all.empty()) makeCaptions(all);
}

// A row's new job number voids any earlier job still under way for it. The worker gets copies of
// number, summary, package and fonts, so it never reads the model.
void VersionListModel::makeCaptions(const std::vector<std::size_t>& rows) {
    const std::uint64_t job = ++lastJob_;
    std::vector<std::pair<std::int64_t, Summary>> wanted;
    wanted.reserve(rows.size());
    for (const std::size_t i : rows) {
        rows_[i].job = job;
        wanted.emplace_back(rows_[i].number, rows_[i].summary);
    }
    ++pendingJobs_;
    // The date's words, the master's size on disk and the texts' widths take
    // long for many versions: they are made away from the window's thread.
    QThreadPool::globalInstance()->start([self = QPointer<VersionListModel>(this), job, wanted = std::move(wanted),
                                          package = package_, measures = measures_, titleFont = titleFont_,
                                          captionFont = captionFont_] {
        const QFontMetrics titleMetrics(titleFont);
        const QFontMetrics captionMetrics(captionFont);
        std::vector<Made> captions;
        captions.reserve(wanted.size());
        for (const auto& [number, summary] : wanted) {
            const std::optional<std::int64_t> size = package ? package->masterSize(number) : std::nullopt;
            Made made{number, QString::fromStdString(Strings::Stack::versionCaption(summary.stackedAt, summary.aligned,
                                                                                    summary.total, size)),
                      0};
            // A title of 60 pixels and a caption of 118 give max(60, 118 + 2) = 120.
            if (measures)
                made.width = std::max(titleMetrics.horizontalAdvance(QStringLiteral("Version %1").arg(number)),
                                      captionMetrics.horizontalAdvance(made.caption) + 2);
            captions.push_back(std::move(made));
        }
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) return;
        // Posted to the application object because the model may be gone by now. self is tested
        // only there, on the thread the model is used on, so the model cannot vanish between test
        // and call.
        QMetaObject::invokeMethod(
            application,
            [self, job, captions = std::move(captions)] {
                if (self) self->captionsMade(job, captions);
            },
            Qt::QueuedConnection);
    });
}

void VersionListModel::captionsMade(std::uint64_t job, const std::vector<Made>& captions) {
    --pendingJobs_;
    // The rows that still wait for this job are, in order, some of the rows it
    // was asked for: versions removed meanwhile, and rows asked for again, are passed over.
    std::size_t next = 0;
    int first = -1;
    int last = -1;
    for (std::size_t i = 0; i < rows_.size() && next < captions.size(); ++i) {
        Row& row = rows_[i];
        // Say job 5 asked for versions 1, 2 and 3, then 2 was removed and 1 asked for again as job
        // 6. Row 1 is skipped by its number, and next moves past 1 and 2 to reach 3.
        if (row.job != job) continue;
        while (next < captions.size() && captions[next].number != row.number) ++next;
        if (next == captions.size()) break;
        // 0 is free to mean none, as makeCaptions counts up before using a number.
        row.job = 0;
        const Made& made = captions[next++];
        row.width = made.width;
        // The width is already stored, so new fonts count even when the words are the same.
        if (row.caption == made.caption) continue;
        row.caption = made.caption;
        first = first < 0 ? static_cast<int>(i) : first;
        last = static_cast<int>(i);
    }
    // One signal spans the first to the last changed row and may include unchanged ones between.
    if (first >= 0) Q_EMIT dataChanged(index(first), index(last), {captionRole});
    updateWidest();
}

}  // namespace velnor::app
