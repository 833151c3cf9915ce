#include "core/tools/ToolDownloadTransport.hpp"

#include "core/tools/Process.hpp"

namespace velnor {

ToolDownloadError ToolDownloadError::badServerResponse(long status) {
    return ToolDownloadError(Kind::badServerResponse,
                             "The download server answered with status " + std::to_string(status) + ".", status);
}

ToolDownloadError ToolDownloadError::insecureAddress(const std::string& address) {
    return ToolDownloadError(Kind::insecureAddress,
                             "Downloads need a secure https address, not " + withoutControlCharacters(address) + ".");
}

ToolDownloadError ToolDownloadError::network(const std::string& reason) {
    return ToolDownloadError(Kind::network, "The download failed: " + withoutControlCharacters(reason) + ".");
}

ToolDownloadError ToolDownloadError::tooLarge(std::int64_t limit) {
    return ToolDownloadError(Kind::tooLarge, "The download is larger than the expected " + std::to_string(limit) + " bytes.");
}

}  // namespace velnor
