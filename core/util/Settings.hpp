#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velnor {

/// User preferences by suite: one JSON object per suite in
/// `$XDG_CONFIG_HOME/velnor/<suite>.json`, keys exactly as the system names
/// them. Reads go to the file each time, so both programs see each other's
/// changes; writes are atomic. Within one process every change of one file is
/// a locked read-modify-write, so threads writing different keys at once never
/// lose each other's keys.
class Settings {
public:
    /// The suite of the application's settings, shared by both programs.
    static constexpr const char* applicationSuite = "app";

    explicit Settings(std::string suite = applicationSuite);
    /// A suite stored in a given file (tests).
    static Settings atPath(std::filesystem::path file);

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<nlohmann::json> value(const std::string& key) const;

    void set(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);
    /// Reads the whole object, lets `change` edit it and writes it back, all
    /// under the file's lock (for a new value computed from an old one).
    void modify(const std::function<void(nlohmann::json& object)>& change);

    const std::filesystem::path& file() const { return file_; }

private:
    Settings(std::filesystem::path file, int);
    nlohmann::json load() const;
    void save(const nlohmann::json& object) const;
    std::filesystem::path file_;
};

}  // namespace velnor
