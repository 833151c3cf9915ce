#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/Error.hpp"
#include "core/image/Parallel.hpp"

namespace velnor {

/// Why a download failed in the transport itself.
class ToolDownloadError : public Error {
public:
    enum class Kind {
        /// The server answered with a status outside 200…299.
        badServerResponse,
        /// The address (or a redirect) is not a secure https address.
        insecureAddress,
        /// The connection, the certificate check or the transfer failed, or it stalled.
        network,
        /// The answer is larger than the caller allowed (or than the feed says it is).
        tooLarge,
    };

    static ToolDownloadError badServerResponse(long status);
    static ToolDownloadError insecureAddress(const std::string& address);
    /// The reason (the web client's own description) as a sentence of its own.
    static ToolDownloadError network(const std::string& reason);
    static ToolDownloadError tooLarge(std::int64_t limit);

    Kind kind() const { return kind_; }
    /// The HTTP status of `badServerResponse`, else 0.
    long status() const { return status_; }

private:
    ToolDownloadError(Kind kind, const std::string& message, long status = 0)
        : Error(message), kind_(kind), status_(status) {}
    Kind kind_;
    long status_;
};

/// The installer's network access. Both operations block the calling thread,
/// poll `cancellation` while they transfer and then throw `CancellationError`.
class ToolDownloadTransport {
public:
    /// Receives download fractions from 0 to 1; may be called on any thread.
    using Progress = std::function<void(double)>;

    virtual ~ToolDownloadTransport() = default;

    /// The whole body at `url`.
    virtual std::string data(const std::string& url, const CancellationToken& cancellation = CancellationToken::none) = 0;

    /// Stores the body at `url` in `destination`, which must not exist yet,
    /// reporting fractions from 0 to 1 as the download proceeds. With
    /// `expectedBytes`, a body that announces or grows beyond that size stops
    /// at once with `tooLarge`. A failed download leaves no file at `destination`.
    virtual void download(const std::string& url, const std::filesystem::path& destination,
                          std::optional<std::int64_t> expectedBytes, const Progress& progress,
                          const CancellationToken& cancellation = CancellationToken::none) = 0;
};

}  // namespace velnor
