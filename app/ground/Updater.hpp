#pragma once
#include <QObject>

namespace velnor::app {

/// The application's update client as the shell and the settings window see it:
/// whether a check can be made now (and when that changes), the check itself,
/// and the client's two stored automatic-update settings.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    explicit Updater(QObject* parent = nullptr) : QObject(parent) {}
    ~Updater() override = default;

    /// True while a check for updates can be started; an updater that was never
    /// started reports false.
    virtual bool canCheckForUpdates() const = 0;
    /// Starts a check for updates; the client shows its own interface.
    virtual void checkForUpdates() = 0;

    /// The client's automatic-check setting.
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    /// The client's automatic-download setting.
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;

Q_SIGNALS:
    /// Emitted on the GUI thread whenever `canCheckForUpdates` changes.
    void canCheckForUpdatesChanged(bool canCheck);
};

/// The updater of a build without an update feed: it is never started, so it can
/// never check, and its two settings live only as long as it does.
class InactiveUpdater final : public Updater {
    Q_OBJECT

public:
    explicit InactiveUpdater(QObject* parent = nullptr) : Updater(parent) {}

    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}

    bool automaticallyChecksForUpdates() const override { return checksAutomatically_; }
    void setAutomaticallyChecksForUpdates(bool on) override { checksAutomatically_ = on; }
    bool automaticallyDownloadsUpdates() const override { return downloadsAutomatically_; }
    void setAutomaticallyDownloadsUpdates(bool on) override { downloadsAutomatically_ = on; }

private:
    bool checksAutomatically_ = false;
    bool downloadsAutomatically_ = false;
};

}  // namespace velnor::app
