/*
 * Turns the open document's recipe into things outside the window: a saved recipe, a command line
 * on the clipboard, exported picture files, or a shared JPEG. Export and share both copy the
 * recipe, pass through runExport, which shows the stages and counts runs under way, and take the
 * result in a callback that gives up if documentSession_ has changed. A successful export then
 * stores its recipe through keepExportedRecipe, while sharing leaves the saved recipe alone. Work
 * that must wait for running exports registers with whenExportsEnd.
 */
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <exception>
#include <string>

#include "app/model/AppModel.hpp"
#include "app/ground/Strings.hpp"
#include "core/image/TIFFWriter.hpp"
#include "core/tools/LicenseAcceptances.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

// Changes ASCII letters only, whatever the locale, so ".PSD" becomes ".psd" and the bytes of a
// non-ASCII name pass through untouched.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Call it only inside a catch block: it describes the exception being handled at that moment.
std::string currentErrorSentence(const std::string& memoryTask = "finish this work") {
    return PipelineController::sentence(std::current_exception(), memoryTask);
}

/// A library's description as the end of a status line: whole, with a full stop.
std::string asSentence(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    // "disk full\n" becomes "disk full.", while "Try again!" keeps its own mark and an empty text
    // stays empty.
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

}  // namespace

// The order matters, because the save panel reports the choice as an index into this list.
// Photoshop goes last, so the other three keep their places with or without it.
std::vector<ExportFileType> AppModel::exportFileTypes(bool withPhotoshop) {
    std::vector<ExportFileType> types{
        {"public.tiff", "tiff", QStringLiteral("TIFF"), {QStringLiteral("tiff"), QStringLiteral("tif")}},
        {"public.jpeg", "jpeg", QStringLiteral("JPEG"), {QStringLiteral("jpeg"), QStringLiteral("jpg")}},
        {"public.png", "png", QStringLiteral("PNG"), {QStringLiteral("png")}},
    };
    if (withPhotoshop)
        types.push_back({"com.adobe.photoshop-image", "psd", QStringLiteral("Photoshop"), {QStringLiteral("psd")}});
    return types;
}

std::optional<fs::path> AppModel::exportDirectory() const {
    if (!document_) return std::nullopt;
    return document_->url().parent_path();
}

// ---- Recipe ----

void AppModel::saveRecipe() {
    if (!isDocumentOpen()) return;
    // The write ends later, and recipe_ may be edited by then. The callback marks this copy as
    // saved, so newer edits still differ from savedRecipe_.
    const Recipe saving = recipe_;
    writeRecipeLater(saving, [this, saving](const std::exception_ptr& error) {
        if (error) {
            log("Recipe save failed: " + PipelineController::sentence(error));
            return;
        }
        savedRecipe_ = saving;
        openedRecipe_ = saving;
        Q_EMIT derivedChanged();
        const fs::path home =
            document_->version ? document_->version->package.projectFileURL() : document_->recipeHome();
        log("Recipe saved: " + home.filename().string());
    });
}

void AppModel::copyCLICommand() {
    if (!isDocumentOpen()) return;
    const fs::path out = *exportDirectory() / (document_->exportBaseName() + "-render.tiff");
    if (document_->version) {
        try {
            document_->writeSidecar(recipe_);
        } catch (...) {
            // The command is copied all the same.
        }
    }
    // The master file itself: for a version the package folder is no input the stacker reads.
    const auto tools = PipelineConfiguration::current(settings_, LicenseAcceptances::standard()).tools;
    const std::string command = recipe_.cliCommand(document_->master.string(), out.string(), tools);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(command));
    log("CLI command copied");
}

// ---- Export ----

void AppModel::presentExportPanel() {
    if (!isDocumentOpen()) return;
    const auto directory = exportDirectory();
    if (!directory) return;
    // The Photoshop type is offered only while the recipe has starless on.
    const bool photoshop = recipe_.starless;
    SavePanelRequest request;
    request.types = exportFileTypes(photoshop);
    const std::optional<std::string> last = settings_.string(exportContentTypeKey);
    // A remembered type that is not on offer now, such as Photoshop with starless off, matches
    // nothing and leaves the request's initial selection in place.
    for (std::size_t i = 0; last && i < request.types.size(); ++i)
        if (request.types[i].identifier == *last) request.selected = i;
    if (photoshop) request.message = QString::fromUtf8(exportPanelMessage);
    // Built after the loop above, since the extension follows the selected type: base name "M31"
    // with PNG selected gives "M31-render.png".
    request.name = document_->exportBaseName() + "-render." + request.types[request.selected].extension;
    request.directory = *directory;
    QPointer<AppModel> self(this);
    const auto types = request.types;
    panels->chooseSaveFile(request, [self, types](fs::path url, std::size_t type) {
        if (!self) return;
        // An index outside the list leaves the remembered type as it was, and the export still
        // goes ahead to the chosen path.
        if (type < types.size()) self->settings_.set(exportContentTypeKey, types[type].identifier);
        self->exportTo(url);
    });
}

void AppModel::exportTo(const fs::path& url) {
    if (!isDocumentOpen()) return;
    // The export works from this copy, so later edits do not reach it. Comparing it with recipe_
    // at the end tells whether the user has edited meanwhile.
    const Recipe exported = recipe_;
    const PipelineConfiguration configuration =
        PipelineConfiguration::current(settings_, LicenseAcceptances::standard());
    const std::int64_t session = documentSession_;
    setExportPhase("Exporting");
    setChainProgress(std::nullopt);
    runExport(exported, url, configuration, session, [this, exported, url, session](ExportOutcome outcome) {
        // The result belongs to a session that has ended: the phase, log and recipe now shown are
        // another's and must stay untouched.
        if (documentSession_ != session) return;
        std::vector<fs::path> written;
        try {
            // A failed export throws here, so nothing below the handlers runs without written
            // files to report.
            written = outcome.get();
        } catch (const TIFFWriteError& error) {
            setPhase(Phase::ready());
            // The writer's own description names neither the file nor the cause.
            if (error.kind() == TIFFWriteError::Kind::destinationFailed)
                log("Export failed: " + Strings::Dialog::couldNotWrite(
                                            (error.path().empty() ? url : error.path()).string(), error.reason()));
            else log("Export failed: " + asSentence(currentErrorSentence()));
            return;
        } catch (...) {
            setPhase(Phase::ready());
            log("Export failed: " + asSentence(currentErrorSentence("export the picture")));
            return;
        }
        keepExportedRecipe(exported);
        // With no paths reported, the line names the path the user chose.
        const fs::path first = written.empty() ? url : written.front();
        std::string line = "Exported " + first.filename().string();
        if (lowerCased(url.extension().string()) == ".psd") line += ", a layered Photoshop file";
        else if (written.size() > 1) line += " with starless and stars layers";
        // The draft's outside-tool choices are not in recipe_ until their build is committed, so
        // the exported copy lacked them.
        if (isProcessPending()) line += " (processing changes not applied)";
        log(line);
        setPhase(Phase::ready());
        setJustExported(true);
        QPointer<AppModel> self(this);
        // Not kept: a later export starts its own reset.
        clock_->callAfter(justExportedFor, this, [self] {
            if (self) self->setJustExported(false);
        });
        presentExportDone(written);
    });
}

// Stores the exported recipe as the saved one, if it is still current. Without a version the
// sidecar is written at once; with one, the project file is written later and the sidecar follows
// only after that succeeds.
void AppModel::keepExportedRecipe(const Recipe& exported) {
    // A recipe edited since the export started is newer: autosave writes that one.
    if (!document_ || exported != recipe_) return;
    if (!document_->version) {
        try {
            document_->writeSidecar(exported);
        } catch (...) {
            log("Recipe save failed: " + currentErrorSentence());
            return;
        }
        savedRecipe_ = exported;
        return;
    }
    // Never over a recipe another program stored meanwhile; the watcher adopts that one.
    saveVersionRecipeLater(exported, savedRecipe_.value_or(exported),
                           [this, exported](std::optional<Recipe> elsewhere, const std::exception_ptr& error) {
                               if (error) {
                                   log("Recipe save failed: " + PipelineController::sentence(error));
                                   return;
                               }
                               // Another recipe was found in the project file. savedRecipe_ stays
                               // as it was, since the exported recipe was not stored.
                               if (elsewhere) return;
                               try {
                                   document_->writeSidecar(exported);
                               } catch (...) {
                                   // The project file holds the recipe; the sidecar beside the master is a copy.
                               }
                               savedRecipe_ = exported;
                           });
}

void AppModel::runExport(const Recipe& recipe, const fs::path& url, const PipelineConfiguration& configuration,
                         std::int64_t session, std::function<void(ExportOutcome)> done) {
    QPointer<AppModel> self(this);
    // Called on the export lane: the stage is shown from the GUI thread, checked there.
    auto onStage = [self, session](ExportStage stage) {
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        // Queued on the application object rather than on this model, which may be gone by the
        // time the stage arrives. The QPointer is then tested on the GUI thread, before any member
        // is used.
        QMetaObject::invokeMethod(
            application,
            [self, session, stage] {
                if (!self || self->documentSession_ != session) return;
                if (stage == ExportStage::rendering) {
                    self->setExportPhase("Exporting: rendering");
                    // Rendering takes the bar from 0 and writing starts at 0.7, so these are fixed
                    // marks for the stages, not measured progress.
                    self->setChainProgress(0.0);
                } else {
                    self->setExportPhase("Exporting: writing files");
                    self->setChainProgress(0.7);
                }
            },
            Qt::QueuedConnection);
    };
    // Raised before the work starts, so whenExportsEnd sees this run from the first moment. Each
    // run is matched by one decrement in the continuation below.
    ++exportsInFlight_;
    pipeline_->exportPicture(recipe, url, configuration, std::move(onStage))
        .then(this, [this, done = std::move(done)](ExportOutcome outcome) {
            // Runs before the count drops, so waiters find the outcome already handled, and an
            // export started from within it keeps them waiting.
            done(std::move(outcome));
            // With two exports running, the first to end takes the count from 2 to 1 and returns;
            // the second reaches 0 and releases the waiters.
            if (--exportsInFlight_ > 0) return;
            // The list is emptied before any waiter runs: one that registers a new action adds to
            // a fresh list, not to the one being looped over.
            const auto waiters = std::exchange(exportWaiters_, {});
            for (const auto& waiter : waiters) waiter();
        });
}

// With nothing running, the action is called before this returns, so callers must be ready for
// both an immediate and a later call. Shares count as exports here too.
void AppModel::whenExportsEnd(std::function<void()> action) {
    if (!action) return;
    if (exportsInFlight_ == 0) {
        action();
        return;
    }
    exportWaiters_.push_back(std::move(action));
}

// One file is named itself; for several, the text gives their number and the folder name of the
// first.
void AppModel::presentExportDone(const std::vector<fs::path>& written) {
    if (written.empty()) return;
    const std::string text = written.size() == 1
                                 ? "Wrote " + written.front().filename().string() + "."
                                 : Strings::Dialog::exportWroteFiles(static_cast<std::int64_t>(written.size()),
                                                                     written.front().parent_path().filename().string());
    QPointer<AppModel> self(this);
    panels->showExportDone(QString::fromStdString(text), [self, written] {
        if (self) showInFolders(written, *self->folderOpener);
    });
}

// ---- Share ----

void AppModel::share() {
    if (!isDocumentOpen()) return;
    const std::int64_t session = documentSession_;
    const Recipe sharing = recipe_;
    const std::string name = document_->exportBaseName() + "-render.jpg";
    setExportPhase("Exporting");
    setChainProgress(std::nullopt);
    fs::path folder;
    try {
        // The folder must exist before the export writes into it. A failure here returns before
        // runExport, so the export count is never raised.
        folder = ShareFolder::create(shareRoot, clock_->now());
    } catch (...) {
        setPhase(Phase::ready());
        log("Share failed: " + asSentence(currentErrorSentence()));
        return;
    }
    const fs::path file = folder / name;
    // The ".jpg" path takes the same route as an export, but its callback neither keeps the recipe
    // nor shows the export-done panel.
    runExport(sharing, file, PipelineConfiguration::current(settings_, LicenseAcceptances::standard()), session,
              [this, session, file](ExportOutcome outcome) {
                  if (documentSession_ != session) return;
                  try {
                      (void)outcome.get();
                  } catch (...) {
                      setPhase(Phase::ready());
                      log("Share failed: " + asSentence(currentErrorSentence()));
                      return;
                  }
                  setPhase(Phase::ready());
                  presentSharePicker(file);
              });
}

void AppModel::presentSharePicker(const fs::path& file) {
    // No sharing picker here: the file goes on the clipboard and its folder opens.
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    // The clipboard takes ownership of this object, so it must not be deleted here.
    auto* data = new QMimeData;
    // The clipboard holds the file's location, not its pixels, so the file has to stay on disk for
    // a later paste to work.
    data->setUrls({url});
    QGuiApplication::clipboard()->setMimeData(data);
    folderOpener->openFolder(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

// ---- Open panels ----

void AppModel::presentLoadRecipePanel() {
    OpenPanelRequest request;
    request.message = QStringLiteral("Choose a .recipe.json");
    request.nameFilters = {QStringLiteral("Recipes (*.json)")};
    QPointer<AppModel> self(this);
    panels->chooseFile(request, [self](fs::path chosen) {
        if (self) self->loadRecipe(chosen);
    });
}

void AppModel::presentStarlessToolPanel() {
    OpenPanelRequest request;
    request.message = QStringLiteral("Choose the rc-astro command-line tool");
    request.directory = fs::path("/usr/local/bin");
    request.showHidden = true;
    request.executablesOnly = true;
    QPointer<AppModel> self(this);
    panels->chooseFile(request, [self](fs::path chosen) {
        // Stores the path in the settings and, with a document open, starts a build from the
        // current processing draft.
        if (self) self->starlessToolChosen(chosen);
    });
}

}  // namespace velnor::app
