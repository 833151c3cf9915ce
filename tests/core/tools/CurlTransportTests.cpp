/*
 * Tests the curl-based transport against a real TLS server running on a thread of the test
 * program. Each test registers answers by path, then fetches them into memory with data() or into
 * a file with download(), and checks the result, the kind of error and whether a file was left
 * behind. The server creates its own certificate and saves it as a PEM file, which the transport
 * is given as its trust root. Pauses between pieces of a body keep transfers in flight long enough
 * to observe progress, cancellation and stalls.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/tools/CurlTransport.hpp"
#include "tests/support/TempDir.hpp"

using namespace velnor;
namespace fs = std::filesystem;

namespace {

// A tiny HTTPS server on 127.0.0.1 with a fresh self-signed certificate for
// the given subject alternative names, serving fixed answers by path, one
// connection at a time.
class LoopbackHTTPS {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string headers;  // extra header lines, each ended by "\r\n"
        std::chrono::milliseconds pause{0};  // between 64 KiB pieces of the body
    };

    // The order matters: the TLS context must exist and the port must be known before the thread
    // starts serving. Once the constructor returns, clients can connect, because the socket is
    // already listening.
    LoopbackHTTPS(const fs::path& folder, const std::string& altNames) {
        ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test program
        makeCertificate(folder, altNames);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free one; getsockname reads it back below.
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // The thread is joined before the socket and the context go away, since it uses both. An idle
    // server notices stop_ within about 50 ms, but a running answer is finished first, pauses
    // included.
    ~LoopbackHTTPS() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    // May be called while the server runs, hence the lock. A second call with the same path
    // replaces the answer.
    void route(const std::string& path, Answer answer) {
        std::lock_guard guard(mutex_);
        answers_[path] = std::move(answer);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    // Counts accepted connections before the TLS handshake, so failed handshakes are included.
    int connections() const { return connections_; }

    int port = 0;
    fs::path caFile;

private:
    // Builds a P-256 key and a certificate signed with it, saves the certificate for clients and
    // loads both into the server's context. The key itself is never written to disk.
    void makeCertificate(const fs::path& folder, const std::string& altNames) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago to an hour ahead, which tolerates small clock differences.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velnor test"), -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate needs.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // The public key must already be set, because "hash" derives the key identifier from it.
        // CA:TRUE marks the certificate as an authority, fitting its use as the client's trust
        // root.
        for (const auto& [nid, value] : std::vector<std::pair<int, std::string>>{
                 {NID_subject_alt_name, altNames}, {NID_basic_constraints, "critical,CA:TRUE"}, {NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes after the last change, as the signature covers all fields and extensions.
        X509_sign(cert, key, EVP_sha256());
        caFile = folder / "ca.pem";
        FILE* out = std::fopen(caFile.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, cert);
        SSL_CTX_use_PrivateKey(context_, key);
        // The context holds its own references to certificate and key, so the local ones can be
        // released.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Waits at most 50 ms, so that stop_ is looked at regularly even when no client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            // Five seconds without progress end a read or write, so a silent client cannot block
            // the thread and with it the destructor.
            timeval timeout{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, client);
            // A client that rejects the certificate ends up here with a failed handshake and is
            // simply dropped.
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_free(ssl);
            ::close(client);
        }
    }

    void answer(SSL* ssl) {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the request headers, possibly over several reads.
        // Request bodies are not handled.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The path sits between the first two spaces: in "GET /feed HTTP/1.1" it starts at 4 and
        // is 5 characters long.
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        // The answer is copied under the lock and sent without it, so route() is not held up by a
        // slow body.
        Answer a;
        {
            std::lock_guard guard(mutex_);
            auto found = answers_.find(path);
            a = found == answers_.end() ? Answer{404, "missing", {}, {}} : found->second;
        }
        const std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                                 std::to_string(a.body.size()) + "\r\nConnection: close\r\n" + a.headers + "\r\n";
        if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
        // A body of 65546 bytes goes out as 65536 and then 10. The pause follows each piece, the
        // last one included.
        for (std::size_t at = 0; at < a.body.size(); at += 65536) {
            const std::size_t piece = std::min<std::size_t>(65536, a.body.size() - at);
            if (SSL_write(ssl, a.body.data() + at, static_cast<int>(piece)) <= 0) return;
            if (a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
        }
        SSL_shutdown(ssl);
    }

    int listener_ = -1;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
};

// Members are built in this order: the server writes its certificate into dir, and the transport
// takes the path from the server. Destruction runs in reverse, so the folder outlives both.
class Curl : public ::testing::Test {
protected:
    test::TempDir dir;
    LoopbackHTTPS server{dir.path(), "IP:127.0.0.1,DNS:localhost"};
    CurlTransport transport{server.caFile};
};

// Since 31 is odd, 256 consecutive bytes all differ (7, 38, 69 and so on), so a lost or repeated
// byte shows up in a comparison.
std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return body;
}

}  // namespace

TEST_F(Curl, FetchesAndDownloadsOverVerifiedHTTPS) {
    server.route("/cli-tools/latest.json", {200, "{\"tools\": {}}", {}, {}});
    // 24 full pieces of 64 KiB and 17 bytes more make 25 pieces, so the 20 ms pauses stretch the
    // transfer to about half a second.
    const std::string archive = patterned(1536 * 1024 + 17);
    // Paced so that the download is seen in flight, however busy the machine.
    server.route("/starnet2.zip", {200, archive, {}, std::chrono::milliseconds(20)});
    EXPECT_EQ(transport.data(server.url("/cli-tools/latest.json")), "{\"tools\": {}}");

    std::vector<double> fractions;
    transport.download(server.url("/starnet2.zip"), dir / "a.zip", std::nullopt, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(test::readFile(dir / "a.zip"), archive);
    ASSERT_FALSE(fractions.empty());
    EXPECT_GT(fractions.size(), 1u);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Progress is first reported once something has arrived, not at zero.
    EXPECT_GT(fractions.front(), 0.0);

    // The destination must not exist yet.
    EXPECT_THROW(transport.download(server.url("/starnet2.zip"), dir / "a.zip", std::nullopt, nullptr), fs::filesystem_error);
    // The refused download must leave the earlier file as it was.
    EXPECT_EQ(test::readFile(dir / "a.zip"), archive);
}

TEST_F(Curl, RefusesPlainHTTPAndInsecureRedirects) {
    server.route("/feed", {200, "feed", {}, {}});
    server.route("/to-https", {302, "", "Location: " + server.url("/feed") + "\r\n", {}});
    server.route("/to-http", {302, "", "Location: http://127.0.0.1:" + std::to_string(server.port) + "/feed\r\n", {}});
    EXPECT_EQ(transport.data(server.url("/to-https")), "feed");

    // Comparing the count afterwards shows that these addresses were refused without a connection
    // to the server, not after one.
    const int before = server.connections();
    for (const std::string& address : {"http://127.0.0.1:" + std::to_string(server.port) + "/feed",
                                       std::string("ftp://127.0.0.1/feed"), std::string("/feed")}) {
        try {
            transport.data(address);
            ADD_FAILURE() << address;
        } catch (const ToolDownloadError& e) {
            EXPECT_EQ(e.kind(), ToolDownloadError::Kind::insecureAddress) << address;
        }
        EXPECT_THROW(transport.download(address, dir / "plain.zip", std::nullopt, nullptr), ToolDownloadError);
        EXPECT_FALSE(fs::exists(dir / "plain.zip"));
    }
    EXPECT_EQ(server.connections(), before);

    try {
        // The first request is proper HTTPS and does reach the server; the refusal concerns the
        // address it redirects to.
        transport.download(server.url("/to-http"), dir / "redirected.zip", std::nullopt, nullptr);
        ADD_FAILURE();
    } catch (const ToolDownloadError& e) {
        EXPECT_EQ(e.kind(), ToolDownloadError::Kind::insecureAddress);
    }
    EXPECT_FALSE(fs::exists(dir / "redirected.zip"));
}

TEST_F(Curl, ErrorAnswersLeaveNoFile) {
    server.route("/broken", {500, "oops", {}, {}});
    for (const std::string path : {"/missing", "/broken"}) {
        try {
            transport.download(server.url(path), dir / "x.zip", std::nullopt, nullptr);
            ADD_FAILURE() << path;
        } catch (const ToolDownloadError& e) {
            EXPECT_EQ(e.kind(), ToolDownloadError::Kind::badServerResponse);
            EXPECT_EQ(e.status(), path == "/missing" ? 404 : 500);
        }
        // The body of an error answer must not end up as the downloaded file.
        EXPECT_FALSE(fs::exists(dir / "x.zip"));
        EXPECT_THROW(transport.data(server.url(path)), ToolDownloadError);
    }
}

TEST_F(Curl, VerifiesTheCertificateAndTheHostName) {
    server.route("/feed", {200, "feed", {}, {}});
    CurlTransport systemTrust;  // the test's certificate is not trusted by the system
    EXPECT_THROW(systemTrust.data(server.url("/feed")), ToolDownloadError);

    test::TempDir other;
    LoopbackHTTPS wrongName(other.path(), "DNS:example.invalid");
    wrongName.route("/feed", {200, "feed", {}, {}});
    CurlTransport trusting(wrongName.caFile);
    try {
        trusting.data(wrongName.url("/feed"));
        ADD_FAILURE();
    } catch (const ToolDownloadError& e) {
        EXPECT_EQ(e.kind(), ToolDownloadError::Kind::network);
    }
}

TEST_F(Curl, CancellationStopsTheDownloadAndRemovesTheFile) {
    server.route("/slow.zip", {200, patterned(4 * 1024 * 1024), {}, std::chrono::milliseconds(20)});
    CancellationSource source;
    // Cancels from within the progress callback. The body has 64 pieces at 20 ms each, so more
    // than a second of transfer is still ahead when the first report comes.
    EXPECT_THROW(transport.download(server.url("/slow.zip"), dir / "slow.zip", std::nullopt, [&](double) { source.cancel(); },
                                    source.token()),
                 CancellationError);
    EXPECT_FALSE(fs::exists(dir / "slow.zip"));
    CancellationSource early;
    early.cancel();
    // A token cancelled beforehand must stop a request as well, here through data().
    EXPECT_THROW(transport.data(server.url("/slow.zip"), early.token()), CancellationError);
}

TEST_F(Curl, BodiesBeyondTheirLimitStopWithTooLarge) {
    const std::string archive = patterned(200 * 1024);
    server.route("/feed", {200, std::string(5000, 'x'), {}, {}});
    server.route("/a.zip", {200, archive, {}, {}});
    // One byte below the 5000 byte body; the exact size is accepted further down, so the limit is
    // inclusive.
    transport.dataLimit = 4999;
    try {
        transport.data(server.url("/feed"));
        ADD_FAILURE() << "an oversized feed was taken";
    } catch (const ToolDownloadError& e) {
        EXPECT_EQ(e.kind(), ToolDownloadError::Kind::tooLarge);
        EXPECT_STREQ(e.what(), "The download is larger than the expected 4999 bytes.");
    }
    transport.dataLimit = 5000;
    EXPECT_EQ(transport.data(server.url("/feed")).size(), 5000u);

    // An expected size of 0 is a real limit, unlike std::nullopt, which the other tests pass when
    // no size is known. The last value is one byte short of the archive.
    for (const std::int64_t expected : {std::int64_t{0}, std::int64_t{1000}, static_cast<std::int64_t>(archive.size()) - 1}) {
        try {
            transport.download(server.url("/a.zip"), dir / "a.zip", expected, nullptr);
            ADD_FAILURE() << expected;
        } catch (const ToolDownloadError& e) {
            EXPECT_EQ(e.kind(), ToolDownloadError::Kind::tooLarge) << expected;
        }
        EXPECT_FALSE(fs::exists(dir / "a.zip")) << expected;
    }
    transport.download(server.url("/a.zip"), dir / "a.zip", static_cast<std::int64_t>(archive.size()), nullptr);
    EXPECT_EQ(test::readFile(dir / "a.zip"), archive);
}

TEST_F(Curl, AStalledTransferFails) {
    // The server sends 64 KiB, then stays silent. The web client judges the speed over the last few
    // seconds, so the silence lasts well beyond that window plus the stall time-out.
    server.route("/stalled.zip", {200, patterned(65536 + 10), {}, std::chrono::milliseconds(9000)});
    transport.stallTimeout = std::chrono::seconds(1);
    try {
        // The last 10 bytes would arrive after nine seconds, so without the stall time-out the
        // download would succeed and reach ADD_FAILURE.
        transport.download(server.url("/stalled.zip"), dir / "stalled.zip", std::nullopt, nullptr);
        ADD_FAILURE() << "a stalled transfer finished";
    } catch (const ToolDownloadError& e) {
        EXPECT_EQ(e.kind(), ToolDownloadError::Kind::network);
    }
    EXPECT_FALSE(fs::exists(dir / "stalled.zip"));
}
