/*
 * Fetches https addresses with libcurl, either into a string or into a newly created file. Both
 * entry points fill a `Transfer` and hand it to `perform`, which sets up a handle, runs it and
 * turns the outcome into exceptions. libcurl passes the same `Transfer` to the write and progress
 * callbacks, which leave flags there because they can only tell libcurl to stop, not why.
 * `perform` reads those flags before the general result code.
 */
#include "core/tools/CurlTransport.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// libcurl's global setup has to precede the first handle; `call_once` makes concurrent first
// transfers wait for it.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets libcurl's own parser find the scheme and compares it in lower case, so "HTTPS" passes. An
// address that does not parse, or has no scheme, is refused like a plain http one.
void requireHttps(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    char* scheme = nullptr;
    bool secure = false;
    if (handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
        std::string text(scheme);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        secure = text == "https";
    }
    // libcurl allocated this string, so it is released with `curl_free`, and before the throw
    // below.
    if (scheme) curl_free(scheme);
    if (!secure) throw ToolDownloadError::insecureAddress(url);
}

// What the callbacks of one transfer share.
struct Transfer {
    // Must be set before `perform`, which dereferences it without a null check.
    const CancellationToken* cancellation = nullptr;
    const ToolDownloadTransport::Progress* progress = nullptr;
    double lastFraction = 0;
    bool cancelled = false;
    // Either a memory body or a file descriptor.
    std::string* body = nullptr;
    // Used only when `body` is null.
    int fd = -1;
    // Keeps the cause of a failed write, since libcurl itself reports just a general write error.
    int writeErrno = 0;
    // The most bytes the body may hold, when limited; `received` counts them.
    std::optional<std::int64_t> limit;
    std::int64_t received = 0;
    bool overLimit = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Comparing with the room left avoids overflowing a sum. With a limit of 100 and 90 received,
    // a chunk of 10 is accepted and one of 11 is refused whole, so `received` never passes the
    // limit.
    if (transfer->limit && static_cast<std::int64_t>(bytes) > *transfer->limit - transfer->received) {
        transfer->overLimit = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->received += static_cast<std::int64_t>(bytes);
    if (transfer->body) {
        transfer->body->append(data, bytes);
        return bytes;
    }
    std::size_t written = 0;
    // `write` may take only part of a chunk: if 10000 of 16384 bytes go out, the next round sends
    // the remaining 6384. A call interrupted by a signal is repeated.
    while (written < bytes) {
        const ssize_t n = ::write(transfer->fd, data + written, bytes - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            transfer->writeErrno = errno;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        written += static_cast<std::size_t>(n);
    }
    return bytes;
}

// A non-zero return makes libcurl abort the transfer. Progress is reported only once the total is
// known, and only when the fraction changes: 50 of 200 bytes gives 0.25 once, however often
// libcurl calls. An initial 0 is not reported, because `lastFraction` starts there.
int onProgress(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->cancellation && transfer->cancellation->isCancelled()) {
        transfer->cancelled = true;
        return 1;
    }
    if (transfer->progress && *transfer->progress && downloadTotal > 0) {
        const double fraction =
            std::clamp(static_cast<double>(downloadNow) / static_cast<double>(downloadTotal), 0.0, 1.0);
        if (fraction != transfer->lastFraction) {
            transfer->lastFraction = fraction;
            (*transfer->progress)(fraction);
        }
    }
    return 0;
}

// Runs one GET and throws the transport's errors; returns normally on a 2xx answer.
void perform(const std::string& url, const CurlTransport& options, Transfer& transfer) {
    initialiseOnce();
    requireHttps(url);
    transfer.cancellation->checkCancellation();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw ToolDownloadError::network("the web client could not start");
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, but one that leaves https ends with the unsupported-protocol result
    // handled below.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
    // libcurl reads a connect timeout of 0 as its own default, hence the minimum of 1.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max<std::int64_t>(1, options.connectTimeout.count())));
    // Less than one byte a second over the whole stall time counts as a stalled transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A time of 0 would switch the stall check off, so it too is at least 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, options.stallTimeout.count())));
    // A body that announces more than the limit is refused before it arrives.
    if (transfer.limit) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*transfer.limit));
    // Keeps libcurl from using signals for timeouts, which does not suit a multithreaded program.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // The progress callback, and with it cancellation during the transfer, runs only while this is
    // 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(h);
    if (transfer.cancelled || (result == CURLE_ABORTED_BY_CALLBACK && transfer.cancellation->isCancelled()))
        throw CancellationError();
    // Both conditions arise only when a limit was set, so the dereference holds.
    if (transfer.overLimit || result == CURLE_FILESIZE_EXCEEDED) throw ToolDownloadError::tooLarge(*transfer.limit);
    if (result == CURLE_WRITE_ERROR && transfer.writeErrno != 0)
        throw fs::filesystem_error("cannot write the download", std::error_code(transfer.writeErrno, std::generic_category()));
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        char* redirect = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
        throw ToolDownloadError::insecureAddress(redirect ? redirect : url);
    }
    // The buffer starts empty, so an empty one means libcurl gave no detail and the generic text
    // is used.
    if (result != CURLE_OK)
        throw ToolDownloadError::network(*errorBuffer ? errorBuffer : curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status is checked after the body has arrived, so the text of a 404 page has already gone
    // to the string or file; the callers discard it when this throws.
    if (status < 200 || status > 299) throw ToolDownloadError::badServerResponse(status);
}

}  // namespace

std::string CurlTransport::data(const std::string& url, const CancellationToken& cancellation) {
    std::string body;
    Transfer transfer;
    transfer.cancellation = &cancellation;
    transfer.body = &body;
    transfer.limit = dataLimit;
    perform(url, *this, transfer);
    return body;
}

void CurlTransport::download(const std::string& url, const fs::path& destination,
                             std::optional<std::int64_t> expectedBytes, const Progress& progress,
                             const CancellationToken& cancellation) {
    // Checked before the file is created, so a refused address leaves nothing on disk.
    requireHttps(url);
    // `O_EXCL` makes an existing destination an error, so the clean-up below only removes a file
    // this call created. Mode 0600 limits access to the owner.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw fs::filesystem_error("cannot create the download", destination,
                                   std::error_code(errno, std::generic_category()));
    Transfer transfer;
    transfer.cancellation = &cancellation;
    transfer.progress = &progress;
    transfer.fd = fd;
    // The expected size serves as an upper bound; a negative one counts as 0 and refuses any body
    // byte.
    if (expectedBytes) transfer.limit = std::max<std::int64_t>(0, *expectedBytes);
    try {
        perform(url, *this, transfer);
    } catch (...) {
        ::close(fd);
        ::unlink(destination.c_str());
        throw;
    }
    // Closing can still report a failed write, so the file is removed then too. `errno` is saved
    // first because `unlink` may overwrite it.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(destination.c_str());
        throw fs::filesystem_error("cannot write the download", destination, std::error_code(e, std::generic_category()));
    }
}

}  // namespace velnor
