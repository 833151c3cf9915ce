#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velnor {

/// The stored form of a mosaic session: which light frames (by path, symbolic
/// links resolved) belong to which panel, and the telescope's two layout scales.
/// A stack record keeps it under "mosaic".
struct MosaicLayout {
    struct Panel {
        std::int64_t id = 0;
        /// Paths of the panel's lights, links resolved, in the session's order.
        std::vector<std::string> lights;

        Panel() = default;
        Panel(std::int64_t id, std::vector<std::string> lights) : id(id), lights(std::move(lights)) {}
        bool operator==(const Panel&) const = default;
    };

    /// The lights given to `panelsAmong` that belong to one stored panel.
    struct PanelLights {
        std::int64_t id = 0;
        /// The given locations themselves (not the resolved or stored paths), in the given order.
        std::vector<std::filesystem::path> lights;
        bool operator==(const PanelLights&) const = default;
    };

    /// Path of the session folder, links resolved.
    std::string folder;
    /// The panels in the session's order (ascending id).
    std::vector<Panel> panels;
    double scaleX = 1;
    double scaleY = 1;

    MosaicLayout() = default;
    MosaicLayout(std::string folder, std::vector<Panel> panels, double scaleX, double scaleY)
        : folder(std::move(folder)), panels(std::move(panels)), scaleX(scaleX), scaleY(scaleY) {}

    /// The layout of a read mosaic session: the session folder and every light
    /// with symbolic links resolved, panels and lights in the session's order,
    /// the scales copied. `Session` is the mosaic session type (fields `folder`,
    /// `panels` with `id` and `lights`, `scaleX`, `scaleY`).
    template <class Session>
    static MosaicLayout fromSession(const Session& session) {
        MosaicLayout layout;
        layout.folder = pathKey(std::filesystem::path(session.folder));
        for (const auto& panel : session.panels) {
            Panel stored;
            stored.id = static_cast<std::int64_t>(panel.id);
            for (const auto& light : panel.lights) stored.lights.push_back(pathKey(std::filesystem::path(light)));
            layout.panels.push_back(std::move(stored));
        }
        layout.scaleX = session.scaleX;
        layout.scaleY = session.scaleY;
        return layout;
    }

    /// One entry per stored panel, in stored order, holding the given lights that
    /// belong to it (in the given order; none when none does). Lights of no panel
    /// are left out. Lights are matched by `pathKey`.
    std::vector<PanelLights> panelsAmong(const std::vector<std::filesystem::path>& lights) const;

    /// The panel id of each given path that belongs to a panel, keyed by the path
    /// text exactly as given; paths of no panel are absent.
    std::map<std::string, std::int64_t> panelIDs(const std::vector<std::string>& paths) const;

    /// The key under which a light is looked up: the absolute path with symbolic
    /// links resolved as far as the path exists, normalised lexically beyond that.
    static std::string pathKey(const std::filesystem::path& path);

    bool operator==(const MosaicLayout&) const = default;

private:
    /// Stored light path to panel id; on a path stored in several panels the first panel wins.
    std::map<std::string, std::int64_t> panelOfLight() const;
};

/// JSON: {"folder", "panels": [{"id", "lights"}], "scaleX", "scaleY"}; every key
/// is written and every key is required on reading (a missing key or a value of
/// another kind throws a JSON error). Other keys are ignored.
void to_json(nlohmann::json& j, const MosaicLayout& layout);
void from_json(const nlohmann::json& j, MosaicLayout& layout);
void to_json(nlohmann::json& j, const MosaicLayout::Panel& panel);
void from_json(const nlohmann::json& j, MosaicLayout::Panel& panel);

}  // namespace velnor
