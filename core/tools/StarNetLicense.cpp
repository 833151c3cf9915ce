/*
 * Finds the licence text shipped with a program and computes SHA-256 digests as hexadecimal text.
 * The search builds two candidate paths from the program's resolved location and returns the first
 * whose file is accepted. File problems become empty results, so the search itself does not throw,
 * whereas a failing digest does.
 */
#include "core/util/Utf8.hpp"
#include "core/tools/StarNetLicense.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace velnor {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

std::string StarNetLicense::checksum() const { return sha256Hex(text); }

namespace {

std::optional<std::string> readText(const fs::path& file) {
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted; folders and devices are not.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // Text that is empty or not valid UTF-8 counts as no licence, and the search moves on.
    if (text.empty() || !Utf8::decode(text)) return std::nullopt;
    return text;
}

// The two places a licence text may sit, in search order.
std::array<fs::path, 2> candidates(StarNetTool tool, const fs::path& executable) {
    std::error_code ec;
    // canonical() needs an existing path. Failing that, weakly_canonical() resolves the part that
    // exists, and the last resort is the path as given.
    fs::path resolved = fs::canonical(executable, ec);
    if (ec) resolved = fs::weakly_canonical(fs::absolute(executable, ec), ec);
    if (ec) resolved = executable;
    const fs::path folder = resolved.parent_path();
    // For /opt/t/bin/x these are /opt/t/bin/LICENSE.txt and
    // /opt/t/share/doc/<identifier>/LICENSE.txt.
    return {folder / StarNetLicense::fileName,
            folder.parent_path() / "share" / "doc" / std::string(toString(tool)) / StarNetLicense::fileName};
}

}  // namespace

std::optional<StarNetLicense> StarNetLicense::find(StarNetTool tool, const fs::path& executable) {
    try {
        for (const auto& candidate : candidates(tool, executable))
            if (auto text = readText(candidate)) return StarNetLicense{tool, candidate, std::move(*text)};
    } catch (...) {
        // A failed search is the same as no licence.
    }
    return std::nullopt;
}

}  // namespace velnor
