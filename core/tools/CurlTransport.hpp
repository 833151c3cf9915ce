#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tools/ToolDownloadTransport.hpp"

namespace velnor {

/// The system's download transport, on libcurl. Only https addresses are
/// fetched: certificates and host names are verified, redirects are followed
/// only to https addresses, and a plain http address is refused before any
/// connection is made. A non-2xx answer fails with `badServerResponse`. A body
/// beyond its limit stops the transfer with `tooLarge`; a connection that
/// cannot be made in time, or a transfer that stalls, fails with `network`.
class CurlTransport : public ToolDownloadTransport {
public:
    CurlTransport() = default;
    /// `caFile`: a PEM file of certificate authorities trusted instead of the system's.
    explicit CurlTransport(std::optional<std::filesystem::path> caFile) : caFile(std::move(caFile)) {}

    std::optional<std::filesystem::path> caFile;
    /// The largest body `data` takes (the feed is a few kilobytes); a larger one fails with `tooLarge`.
    std::int64_t dataLimit = 1 << 20;
    /// How long making the connection (with its TLS handshake) may take.
    std::chrono::seconds connectTimeout{30};
    /// A transfer that receives nothing for this long fails with `network`.
    std::chrono::seconds stallTimeout{60};

    std::string data(const std::string& url, const CancellationToken& cancellation = CancellationToken::none) override;
    void download(const std::string& url, const std::filesystem::path& destination,
                  std::optional<std::int64_t> expectedBytes, const Progress& progress,
                  const CancellationToken& cancellation = CancellationToken::none) override;
};

}  // namespace velnor
