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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07;
        else return false;
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::optional<std::string> readText(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (text.empty() || !isValidUTF8(text)) return std::nullopt;
    return text;
}

// The two places a licence text may sit, in search order.
std::array<fs::path, 2> candidates(StarNetTool tool, const fs::path& executable) {
    std::error_code ec;
    fs::path resolved = fs::canonical(executable, ec);
    if (ec) resolved = fs::weakly_canonical(fs::absolute(executable, ec), ec);
    if (ec) resolved = executable;
    const fs::path folder = resolved.parent_path();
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
