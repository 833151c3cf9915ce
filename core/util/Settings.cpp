/*
 * Keeps a JSON object in a file and reads or edits it by key. The typed getters go through
 * value(), which loads and parses the whole file anew, so nothing is cached. set() and remove()
 * are small edits passed to modify(), which holds the file's process-wide mutex across load,
 * change and save.
 */
#include "core/util/Settings.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/util/AtomicFile.hpp"
#include "core/util/Paths.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// One lock per settings file, shared by every Settings value naming it.
std::mutex& fileLock(const fs::path& file) {
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::absolute(file, ec);
    if (ec) key = file;
    std::lock_guard lock(tableLock);
    // Keyed by absolute, normalized path, so `a.json` and `./a.json` in one folder share a mutex.
    // Entries are never erased, so the returned reference stays valid after the table lock is
    // gone.
    auto& entry = locks[key.lexically_normal().string()];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

}  // namespace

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
    // A stored null counts as absent.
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
    // Numbers serve as booleans too: 0 is false, 1 or 0.5 is true.
    if (v->is_number()) return v->get<double>() != 0;
    return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// The mutex is not recursive, so `change` must not call set(), remove() or modify() on the same
// file. If it throws, save() is skipped and the file stays as it was.
void Settings::modify(const std::function<void(nlohmann::json& object)>& change) {
    std::lock_guard lock(fileLock(file_));
    auto object = load();
    change(object);
    save(object);
}

void Settings::set(const std::string& key, const nlohmann::json& v) {
    modify([&](nlohmann::json& object) { object[key] = v; });
}

void Settings::remove(const std::string& key) {
    modify([&](nlohmann::json& object) { object.erase(key); });
}

}  // namespace velnor
