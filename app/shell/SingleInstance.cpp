#include "app/shell/SingleInstance.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QDir>
#include <QLockFile>

#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace velnor::app {

QString SingleInstance::standardName() {
    // The user's private runtime folder when there is one; otherwise a name in
    // the temporary folder that carries the user's id.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (!runtime.isEmpty() && fs::path(runtime.toStdString()).is_absolute() &&
        fs::is_directory(runtime.toStdString(), error))
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/velnor.socket");
    return QStringLiteral("velnor-%1").arg(static_cast<qulonglong>(::getuid()));
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

std::optional<fs::path> SingleInstance::parse(const QByteArray& message) {
    if (message.size() > maximumMessage || !message.endsWith('\n')) return std::nullopt;
    const QByteArray line = message.chopped(1);
    if (line.contains('\n') || line.contains('\0')) return std::nullopt;
    if (line.isEmpty()) return fs::path();
    const fs::path path(line.toStdString());
    std::error_code error;
    if (!path.is_absolute() || !fs::exists(path, error)) return std::nullopt;
    return path;
}

bool SingleInstance::sendToRunning(const std::optional<fs::path>& path, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray message = path ? QByteArray::fromStdString(path->string()) : QByteArray();
    message.append('\n');
    socket.write(message);
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return written;
}

bool SingleInstance::listen() {
    // The lock decides who runs: its holder removes a socket left behind by a
    // program that ended without cleaning up and listens; a lock held by a
    // live process means another instance runs. A lock of a dead process is
    // stale and taken over.
    const QString socketPath =
        QDir::isAbsolutePath(name_) ? name_ : QDir::tempPath() + QLatin1Char('/') + name_;
    lock_ = std::make_unique<QLockFile>(socketPath + QStringLiteral(".lock"));
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->read(maximumMessage + 1 - buffer->size()));
                if (buffer->size() > maximumMessage) {
                    socket->abort();
                    return;
                }
                if (!buffer->endsWith('\n')) return;
                const auto path = parse(*buffer);
                socket->disconnectFromServer();
                if (path && onMessage) onMessage(*path);
            });
        }
    });
    return true;
}

}  // namespace velnor::app
