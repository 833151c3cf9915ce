#include "core/image/PictureLoader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/FrameSizeProbe.hpp"
#include "core/image/PictureBudget.hpp"
#include "core/image/PictureDecoder.hpp"
#include "core/image/RawDecoder.hpp"
#include "core/image/TIFFReader.hpp"

namespace velnor {

namespace fs = std::filesystem;

class PictureLoader::Context {
public:
    std::mutex mutex;
    /// The camera RAW decoder, made at the first file it is given: a
    /// decoder's processor takes most of a megabyte, and a night of FITS
    /// frames never needs one. Used with `mutex` held.
    RawDecoder& raw() {
        if (!raw_) raw_.emplace();
        return *raw_;
    }

private:
    std::optional<RawDecoder> raw_;
};

namespace {

// Largest file handed to the decoders whole.
constexpr std::uint64_t maxFileBytes = 4ull << 30;

class Descriptor {
public:
    explicit Descriptor(const fs::path& url) : fd_(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // The size of the opened file when it is a regular file.
    std::optional<std::uint64_t> regularSize() const {
        struct stat info;
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

    // Up to `count` bytes from the start; fewer when the file is shorter.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t count) const {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    int fd_;
};

bool startsLikeTIFF(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                                (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

}  // namespace

PictureLoader::PictureLoader(std::optional<Chromaticity> neutralChromaticity)
    : context_(std::make_shared<Context>()), neutralChromaticity_(std::move(neutralChromaticity)) {}

PictureLoader PictureLoader::withOwnContext() const {
    PictureLoader copy = *this;
    copy.context_ = std::make_shared<Context>();
    return copy;
}

ImageBuffer PictureLoader::load(const fs::path& url, const CancellationToken& cancellation) const {
    if (FITSFrameReader::isFITSRegularFile(url)) return FITSFrameReader().read(url, nullptr, nullptr, cancellation);
    cancellation.checkCancellation();
    return decode(url);
}

ImageBuffer PictureLoader::decode(const fs::path& url) const { return render(linearImage(url), url); }

std::optional<Chromaticity> PictureLoader::neutralChromaticity(const fs::path& url) {
    const Descriptor file(url);
    const auto size = file.regularSize();
    if (!size || *size > maxFileBytes) return std::nullopt;
    const auto bytes = file.read(*size);
    if (!bytes) return std::nullopt;
    RawDecoder decoder;
    return decoder.neutralChromaticity(*bytes);
}

ImageBuffer PictureLoader::linearImage(const fs::path& url) const {
    const auto cannotOpen = [&] {
        return ImageLoadError(ImageLoadError::Kind::cannotOpen, url, PictureBudget::notEnoughMemory);
    };
    // A picture too large for this machine's memory is one that cannot be opened, and the message says why.
    try {
        return decodedImage(url);
    } catch (const std::bad_alloc&) {
        throw cannotOpen();
    } catch (const std::length_error&) {
        throw cannotOpen();
    }
}

ImageBuffer PictureLoader::decodedImage(const fs::path& url) const {
    // The cause a decoder gave for refusing the file, when it knows one.
    std::string refusal;
    const auto cannotOpen = [&] { return ImageLoadError(ImageLoadError::Kind::cannotOpen, url, refusal); };
    const auto noted = [&](const std::string& reason) {
        if (refusal.empty()) refusal = reason;
    };
    const Descriptor file(url);
    const auto size = file.regularSize();
    if (!size) throw cannotOpen();
    const auto head = file.read(std::min<std::uint64_t>(*size, 16));
    if (!head) throw cannotOpen();
    const bool tiff = startsLikeTIFF(*head);
    const FrameSizeProbe::TIFFHeader kind = tiff ? FrameSizeProbe::tiffHeader(url) : FrameSizeProbe::TIFFHeader{};

    // A TIFF is decoded at most once, whichever way it is tried first.
    std::optional<TIFFReader::Picture> tiffPicture;
    bool tiffRead = false;
    const auto readTIFF = [&]() -> std::optional<TIFFReader::Picture>& {
        if (!tiffRead) {
            std::string reason;
            tiffPicture = TIFFReader::read(url, &reason);
            noted(reason);
        }
        tiffRead = true;
        return tiffPicture;
    };
    // Float samples are linear light; a profile other than the working space's
    // own (the system's masters carry that one) says how to get there.
    const auto linearTIFF = [&](TIFFReader::Picture& picture) {
        if (picture.isFloat)
            PictureDecoder::linearizeFloat(picture.image, picture.iccProfile);
        else
            PictureDecoder::toLinear(picture.image, picture.bitsPerSample, picture.iccProfile);
        return std::move(picture.image);
    };

    if (kind.linearFloat) {
        if (auto& picture = readTIFF(); picture && picture->isFloat) return linearTIFF(*picture);
    }
    if (*size <= maxFileBytes) {
        if (const auto bytes = file.read(*size)) {
            std::string reason;
            {
                std::lock_guard lock(context_->mutex);
                if (auto developed = context_->raw().develop(*bytes, neutralChromaticity_, &reason))
                    return std::move(*developed);
            }
            noted(reason);
            if (PictureDecoder::isPNG(*bytes)) {
                if (auto picture = PictureDecoder::decodePNG(*bytes, &reason)) return std::move(*picture);
            } else if (PictureDecoder::isJPEG(*bytes)) {
                if (auto picture = PictureDecoder::decodeJPEG(*bytes, &reason)) return std::move(*picture);
            }
            noted(reason);
        }
    }
    if (tiff && !kind.cameraRaw) {
        if (auto& picture = readTIFF()) return linearTIFF(*picture);
    }
    throw cannotOpen();
}

ImageBuffer PictureLoader::render(ImageBuffer image, const fs::path& url) const {
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
        throw ImageLoadError(ImageLoadError::Kind::renderFailed, url);
    return image;
}

}  // namespace velnor
