/*
 * Builds the transport's errors, each pairing a kind for the caller's code with a finished
 * sentence for the user. The constructor is private, so errors are made through these functions;
 * address and reason texts pass through withoutControlCharacters before they enter a message.
 */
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
    // The reason is the whole sentence; callers put what failed in front of it.
    std::string sentence = withoutControlCharacters(reason);
    // Trailing dots go too, because one is added at the end: "timed out. " becomes "Timed out."
    while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '\n' || sentence.back() == '\t' ||
                                 sentence.back() == '.'))
        sentence.pop_back();
    // Must come before front() below, which is undefined on an empty string.
    if (sentence.empty()) sentence = "the connection failed";
    if (sentence.front() >= 'a' && sentence.front() <= 'z') sentence.front() = static_cast<char>(sentence.front() - 'a' + 'A');
    return ToolDownloadError(Kind::network, sentence + ".");
}

ToolDownloadError ToolDownloadError::tooLarge(std::int64_t limit) {
    return ToolDownloadError(Kind::tooLarge, "The download is larger than the expected " + std::to_string(limit) + " bytes.");
}

}  // namespace velnor
