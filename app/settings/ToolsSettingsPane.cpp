/*
 * Shows what the last probe found about the outside programs, and lets the user download them or
 * read their terms. The widgets hold no state of their own: the form is emptied and built again
 * from ToolSettings whenever the probe result, the failure text or the newest known versions
 * change. Showing the pane starts a new probe and, the first time, a lookup of newest versions on
 * a separate thread. Buttons call only into ToolSettings, and their effect comes back to the pane
 * through its signals. All of the pane's own code runs on the GUI thread except the body of that
 * lookup thread.
 */
#include "app/settings/ToolsSettingsPane.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

#include "app/kit/Panel.hpp"
#include "app/pipeline/ToolDownloads.hpp"
#include "app/settings/ToolDownloadRow.hpp"
#include "app/settings/PaneForm.hpp"
#include "app/kit/StatusLine.hpp"
#include "app/settings/ToolSettings.hpp"
#include "app/ground/Strings.hpp"
#include "core/tools/StarSeparator.hpp"

namespace velnor::app {

namespace {

using Kind = StarNetTools::Status::Kind;

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Scales the given font instead of setting a fixed size, so it follows the base font: 10 pt
// becomes 9.2 pt.
QFont callout(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(font.pointSizeF() * 0.92);
    return font;
}

// Plain text keeps markup characters in a value visible as typed. The colour is a palette role,
// not a fixed colour, so it follows a change of palette.
QLabel* secondary(const QString& value, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

/// A program path (or "Not installed"): one line, selectable, elided in the middle.
class PathText : public QLabel {
public:
    // The Ignored width policy keeps a long path from widening the window: the label takes
    // whatever width the layout gives it, down to 60 pixels. The tooltip still carries the whole
    // path.
    PathText(const QString& full, QWidget* parent) : QLabel(parent), full_(full) {
        setObjectName("pathText");
        setTextFormat(Qt::PlainText);
        setForegroundRole(QPalette::PlaceholderText);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setToolTip(full);
        setMinimumWidth(60);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(full);
    }
    // The uncut path; the label's own text() may be the shortened form.
    QString full() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Shortens from full_ and not from the current text, because characters already cut could
        // not return when the label grows wider. The Ignored width policy keeps the new text's
        // width from feeding back into the layout.
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

}  // namespace

// Keeps a reference to the settings model, which must outlive the pane. The last step builds the
// form from the present state, since the signals report only later changes.
ToolsSettingsPane::ToolsSettingsPane(ToolSettings& tools, QWidget* parent)
    : QWidget(parent), tools_(tools), alive_(std::make_shared<bool>(true)) {
    setObjectName("toolsSettings");
    form_ = makePaneForm(this);
    connect(&tools_, &ToolSettings::installedChanged, this, &ToolsSettingsPane::rebuild);
    connect(&tools_, &ToolSettings::failureChanged, this, &ToolsSettingsPane::rebuild);
    connect(tools_.downloads(), &ToolDownloads::latestChanged, this, &ToolsSettingsPane::rebuild);
    rebuild();
}

ToolsSettingsPane::~ToolsSettingsPane() { *alive_ = false; }

// Opens an address in the system's browser only when it parses strictly, uses https and names a
// host. Anything else, such as a file or plain http address, returns false and opens nothing.
bool ToolsSettingsPane::openLink(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    return QDesktopServices::openUrl(url);
}

// Probes on each showing, so a program installed or removed while the pane was hidden is noticed.
// The version lookup returns at once after its first run.
void ToolsSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tools_.probe();
    fetchLatest();
}

void ToolsSettingsPane::fetchLatest() {
    ToolDownloads* downloads = tools_.downloads();
    if (downloads->latest()) return;
    // Asked at most once per settings model: an empty answer also counts.
    downloads->setLatest(std::map<StarNetTool, std::string>{});
    // The model may be destroyed while the lookup runs. The worker only carries this guard along;
    // it is tested in the queued call, on the GUI thread.
    QPointer<ToolDownloads> guard(downloads);
    // The thread works on its own copy of the installer, so it never reaches into the downloads
    // object.
    const StarNetInstaller installer = downloads->installer();
    std::thread([guard, installer] {
        std::map<StarNetTool, std::string> latest;
        try {
            latest = installer.latestVersions();
        } catch (const std::exception&) {
            // A failed lookup ends as an empty answer. The exception has to be caught here,
            // because one leaving a thread's function ends the whole program.
            latest.clear();
        }
        // Queued to the application object, so setLatest runs on the GUI thread even if this pane
        // is gone by then. The thread is detached, so closing the pane does not wait for the
        // lookup.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, latest] {
                if (guard) guard->setLatest(latest);
            },
            Qt::QueuedConnection);
    }).detach();
}

// removeRow also deletes the widgets of the row, so no pointer to a row's widget may be kept
// across a rebuild.
void ToolsSettingsPane::rebuild() {
    while (form_->rowCount() > 0) form_->removeRow(0);
    const auto& installed = tools_.installed();
    // Until the first probe ends there is nothing to list, so a busy bar stands alone; a failure
    // is not shown in that time either.
    if (!installed) {
        auto* busy = new QProgressBar(this);
        busy->setObjectName("probing");
        // An equal minimum and maximum of zero makes the bar show activity without a percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(80);
        form_->addRow(busy);
        return;
    }
    addRcAstro(*installed);
    addFreeTool(StarNetTool::starNet2, installed->starNet2, true);
    addFreeTool(StarNetTool::deepSNR, installed->deepSNR, true);
    if (const auto& failure = tools_.failure())
        form_->addRow(QString(), new StatusLine(QString::fromStdString(*failure), StatusLine::Symbol::failed, this));
}

namespace {

// One program's field in the form: the widget that goes into the row and the layout, owned by that
// widget, that takes its lines.
struct Block {
    QWidget* widget;
    QVBoxLayout* lines;
};

Block block(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* lines = new QVBoxLayout(widget);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    return {widget, lines};
}

// Builds a caption followed by a link. An address that is invalid or relative leaves the caption
// alone.
QWidget* siteLine(const QString& label, const QString& site, const QString& address, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName("siteLine");
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* caption = secondary(label, line);
    caption->setFont(callout(caption->font()));
    row->addWidget(caption);
    const QUrl url(address, QUrl::StrictMode);
    if (url.isValid() && !url.isRelative()) {
        auto* link = new QLabel(line);
        link->setObjectName("link");
        link->setTextFormat(Qt::RichText);
        // The link colour is taken when the text is read: it is read again after a change of appearance.
        Panel::followPalette(link, [link, text = QStringLiteral("<a href=\"%1\">%2</a>")
                                                     .arg(url.toString().toHtmlEscaped(), site.toHtmlEscaped())] {
            // QLabel ignores a text equal to the one it has, so without clearing first the link
            // would keep its old colour.
            link->clear();
            link->setText(text);
        });
        link->setFont(callout(link->font()));
        // The label must not open links by itself: clicks go through openLink and its https check.
        // An address refused there still looks like a link, but clicking it does nothing.
        link->setOpenExternalLinks(false);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        QObject::connect(link, &QLabel::linkActivated, link, [](const QString& href) { ToolsSettingsPane::openLink(href); });
        row->addWidget(link);
    }
    row->addStretch(1);
    return line;
}

}  // namespace

// Adds the RC-Astro row: path and licence lines when the program was found, otherwise a pointer to
// its site.
void ToolsSettingsPane::addRcAstro(const InstalledTools& installed) {
    Block b = block(this);
    b.widget->setObjectName("rcAstro");
    if (installed.rcAstroPath) {
        b.lines->addWidget(new PathText(QString::fromStdString(*installed.rcAstroPath), b.widget));
        if (installed.rcAstroLicenses.empty())
            b.lines->addWidget(new StatusLine(QStringLiteral("Could not read the license state from the tool."),
                                              StatusLine::Symbol::warning, b.widget));
        // Walks the products this application uses, not the licences reported, so lines come in
        // that fixed order and other products are left out. A used product with no reported entry
        // gets no line.
        for (const std::string& product : StarSeparator::usedProducts) {
            const auto entry = std::find_if(installed.rcAstroLicenses.begin(), installed.rcAstroLicenses.end(),
                                            [&](const auto& license) { return license.key == product; });
            if (entry == installed.rcAstroLicenses.end()) continue;
            if (entry->valid)
                b.lines->addWidget(new StatusLine(QString::fromStdString(entry->displayName + ": licensed"),
                                                  StatusLine::Symbol::ok, b.widget));
            else
                b.lines->addWidget(new StatusLine(
                    QString::fromStdString(entry->displayName + ": not licensed. " + entry->message),
                    StatusLine::Symbol::failed, b.widget));
        }
    } else {
        b.lines->addWidget(new PathText(QStringLiteral("Not installed"), b.widget));
        b.lines->addWidget(siteLine(QStringLiteral("Get it at"), QString::fromLatin1(rcAstroSite),
                                    QString::fromLatin1(rcAstroURL), b.widget));
    }
    form_->addRow(QStringLiteral("RC-Astro:"), b.widget);
}

// Adds one free program's row. The helper lambdas capture locals by reference and may be called
// only before this function returns; the click handlers run later and therefore capture by value.
void ToolsSettingsPane::addFreeTool(StarNetTool tool, const InstalledTools::FreeTool& free, bool spaced) {
    (void)spaced;
    Block b = block(this);
    b.widget->setObjectName(text(toString(tool)));
    ToolDownloads* downloads = tools_.downloads();
    const auto downloadRow = [&](const QString& label) {
        auto* row = new ToolDownloadRow(tool, downloads, label, [this, tool] { tools_.download(tool); }, b.widget);
        row->setObjectName("downloadRow");
        return row;
    };
    const auto freeToolsLine = [&] {
        return siteLine(QStringLiteral("Free at"), QString::fromStdString(Strings::Settings::freeToolsSite()),
                        QString::fromStdString(Strings::Settings::freeToolsURL()), b.widget);
    };
    // Picks one of three lines: licence text not found, terms accepted, or not accepted with a
    // review button. A missing text is tested first, so the steps below can rely on free.license
    // having a value.
    const auto termsLine = [&]() -> QWidget* {
        if (!free.license)
            return new StatusLine(QString::fromStdString(Strings::Settings::termsNotFound()), StatusLine::Symbol::warning,
                                  b.widget);
        if (free.termsAccepted)
            return new StatusLine(QStringLiteral("License terms accepted"), StatusLine::Symbol::ok, b.widget);
        auto* line = new QWidget(b.widget);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* status = new StatusLine(QStringLiteral("License terms not accepted"), StatusLine::Symbol::failed, line);
        status->setWrapping(false);
        row->addWidget(status);
        auto* review = new QPushButton(QStringLiteral("Review Terms…"), line);
        review->setObjectName("reviewTerms");
        // Keeps the Enter key in a dialog from pressing this button by accident.
        review->setAutoDefault(false);
        review->setFont(callout(review->font()));
        // Copied for the click handler, because `free` belongs to the probe result, which a later
        // probe can replace.
        const StarNetLicense license = *free.license;
        connect(review, &QPushButton::clicked, this, [this, license] { tools_.reviewTerms(license); });
        row->addWidget(review);
        row->addStretch(1);
        return line;
    };

    const auto& status = free.status;
    // There is no default case: a new kind would get a labelled but empty row until a case is
    // added for it.
    switch (status.kind) {
    case Kind::ready: {
        // A missing version becomes an empty string, both in the line shown and in the question
        // for a newer one.
        const std::string version = status.version.value_or("");
        b.lines->addWidget(new PathText(QString::fromStdString(status.path), b.widget));
        b.lines->addWidget(new StatusLine(QString::fromStdString("Version " + version), StatusLine::Symbol::ok, b.widget));
        b.lines->addWidget(termsLine());
        // The update row appears only when a newer version is reported, and its button runs the
        // same download as a first install.
        if (const auto newer = downloads->newerVersion(tool, version)) {
            auto* line = new QWidget(b.widget);
            line->setObjectName("updateRow");
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            auto* available = secondary(QString::fromStdString("Version " + *newer + " is available"), line);
            available->setFont(callout(available->font()));
            row->addWidget(available);
            row->addWidget(downloadRow(QStringLiteral("Update")));
            row->addStretch(1);
            b.lines->addWidget(line);
        }
        break;
    }
    case Kind::termsNotAccepted:
        // Not started until its terms are accepted: no version and no update offer yet.
        b.lines->addWidget(new PathText(QString::fromStdString(status.path), b.widget));
        // Besides the review button, this may be the warning that no licence text was found, in
        // which case there is nothing to accept.
        b.lines->addWidget(termsLine());
        break;
    // An outdated program keeps its path on show and is offered the same site link and download as
    // a missing one; its terms are not shown.
    case Kind::tooOld:
        b.lines->addWidget(new PathText(QString::fromStdString(status.path), b.widget));
        b.lines->addWidget(new StatusLine(
            QString::fromStdString(Strings::Settings::tooOld(status.version, minimumVersion(tool))),
            StatusLine::Symbol::warning, b.widget));
        b.lines->addWidget(freeToolsLine());
        b.lines->addWidget(downloadRow(QStringLiteral("Download")));
        break;
    case Kind::notInstalled:
        b.lines->addWidget(new PathText(QStringLiteral("Not installed"), b.widget));
        b.lines->addWidget(freeToolsLine());
        b.lines->addWidget(downloadRow(QStringLiteral("Download")));
        break;
    }
    form_->addRow(text(displayName(tool)) + QStringLiteral(":"), b.widget);
}

}  // namespace velnor::app
