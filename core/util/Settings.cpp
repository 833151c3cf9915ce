#include "core/util/Settings.hpp"

#include <fstream>
#include <sstream>

#include "core/util/AtomicFile.hpp"
#include "core/util/Paths.hpp"

namespace velnor {

namespace fs = std::filesystem;

Settings::Settings(std::string suite) : file_(Paths::configFolder() / (suite + ".json")) {}
Settings::Settings(fs::path file, int) : file_(std::move(file)) {}
Settings Settings::atPath(fs::path file) { return Settings(std::move(file), 0); }

nlohmann::json Settings::load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
    // A damaged settings file reads as empty rather than stopping the program.
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

void Settings::save(const nlohmann::json& object) const {
    fs::create_directories(file_.parent_path());
    AtomicFile::write(file_, object.dump(2) + "\n");
}

std::optional<nlohmann::json> Settings::value(const std::string& key) const {
    auto object = load();
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return *it;
}

std::optional<std::string> Settings::string(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Settings::boolean(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

void Settings::set(const std::string& key, const nlohmann::json& v) {
    auto object = load();
    object[key] = v;
    save(object);
}

void Settings::remove(const std::string& key) {
    auto object = load();
    object.erase(key);
    save(object);
}

}  // namespace velnor
