#pragma once
#include <filesystem>
#include <string>

#include "core/Error.hpp"

namespace velnor {

/// Why an image file could not be loaded; the message names the file by its last path component.
class ImageLoadError : public Error {
public:
    enum class Kind { cannotOpen, renderFailed, rgbCalibrationOnFITS };
    ImageLoadError(Kind kind, std::filesystem::path url) : Error(message(kind, url)), kind_(kind), url_(std::move(url)) {}
    /// With the cause, when it is known: "Cannot open image: NAME: " + `reason` + ".".
    ImageLoadError(Kind kind, std::filesystem::path url, const std::string& reason)
        : Error(reason.empty() ? message(kind, url) : message(kind, url) + ": " + reason + "."),
          kind_(kind),
          url_(std::move(url)),
          reason_(reason) {}
    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    /// The cause, when it is known; empty otherwise.
    const std::string& reason() const { return reason_; }

    static std::string message(Kind kind, const std::filesystem::path& url) {
        const std::string name = url.filename().string();
        switch (kind) {
            case Kind::cannotOpen: return "Cannot open image: " + name;
            case Kind::renderFailed: return "Failed to render image: " + name;
            case Kind::rgbCalibrationOnFITS:
                return "FITS frames take FITS calibration masters, not RGB calibration: " + name;
        }
        return "Cannot open image: " + name;
    }

private:
    Kind kind_;
    std::filesystem::path url_;
    std::string reason_;
};

}  // namespace velnor
