#pragma once
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLockFile;

namespace velnor::app {

/// Keeps one running program per user. The first launch listens on a local
/// socket only its user can reach; a later launch hands it the absolute path
/// of the file it was given (or nothing) and ends. The socket is no command
/// channel: a message is one newline-ended absolute path of an existing file
/// or folder, at most `maximumMessage` bytes, or an empty line; anything else
/// is dropped.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maximumMessage = 4097;

    /// The socket name of this user.
    static QString standardName();

    explicit SingleInstance(QString name = standardName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    /// Sends `path` (or an empty message) to a running instance. True when one took it.
    bool sendToRunning(const std::optional<std::filesystem::path>& path, int timeoutMs = 1000) const;
    /// Starts listening. False when another instance holds the name.
    bool listen();

    /// The path a message carries, if it is acceptable; an empty line gives an empty path.
    static std::optional<std::filesystem::path> parse(const QByteArray& message);

    /// A later launch asked to open a file (an empty path: just show the window).
    std::function<void(const std::filesystem::path&)> onMessage;

private:
    QString name_;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
};

}  // namespace velnor::app
