#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/tools/ToolDownloadTransport.hpp"

namespace velnor {

/// The system's download transport, on libcurl. Only https addresses are
/// fetched: certificates and host names are verified, redirects are followed
/// only to https addresses, and a plain http address is refused before any
/// connection is made. A non-2xx answer fails with `badServerResponse`.
class CurlTransport : public ToolDownloadTransport {
public:
    CurlTransport() = default;
    /// `caFile`: a PEM file of certificate authorities trusted instead of the system's.
    explicit CurlTransport(std::optional<std::filesystem::path> caFile) : caFile(std::move(caFile)) {}

    std::optional<std::filesystem::path> caFile;

    std::string data(const std::string& url, const CancellationToken& cancellation = CancellationToken::none) override;
    void download(const std::string& url, const std::filesystem::path& destination, const Progress& progress,
                  const CancellationToken& cancellation = CancellationToken::none) override;
};

}  // namespace velnor
