/*
 * Leads from a camera model's text to luminance weights through two tables. sensorName normalises
 * the model with cameraKey and looks up its sensor key; forSensor then turns such a key into
 * weights. The two are separate calls, so a caller decides what an unknown model means before
 * asking for weights.
 */
#include "core/util/Utf8.hpp"
#include "core/image/LuminanceWeights.hpp"

#include "core/util/UnicodeText.hpp"

namespace velnor {

const std::map<std::string, LuminanceWeights, std::less<>>& LuminanceWeights::sensors() {
    static const std::map<std::string, LuminanceWeights, std::less<>> table{
        {"rec709", rec709}, {"a7iii", sonyA7III}, {"a7iv", sonyA7IV}, {"a7rv", sonyA7RV}, {"imx662", sonyIMX662},
    };
    return table;
}

const std::map<std::string, std::string, std::less<>>& LuminanceWeights::cameraModels() {
    // Lookups compare exactly, so a key must already be in the form cameraKey returns: upper case,
    // with no blanks at the ends.
    static const std::map<std::string, std::string, std::less<>> table{
        {"ILCE-7M3", "a7iii"},
        {"ILCE-7M4", "a7iv"},
        {"ILCE-7RM5", "a7rv"},
        {"DWARF MINI TELE", "imx662"},
        {std::string(seestarS30Pro), "imx662"},
    };
    return table;
}

std::string LuminanceWeights::cameraKey(std::string_view model) {
    const auto trims = [](char32_t c) { return c == U'\t' || UnicodeText::isSpaceSeparator(c); };
    if (auto decoded = Utf8::decode(model)) {
        std::u32string& text = *decoded;
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (begin < end && trims(text[begin])) ++begin;
        while (end > begin && trims(text[end - 1])) --end;
        std::u32string key;
        key.reserve(end - begin);
        // Case is mapped one code point at a time, so "\tilce-7m3 " becomes "ILCE-7M3" and blanks
        // inside the name stay.
        for (std::size_t i = begin; i < end; ++i) key.push_back(UnicodeText::upperCased(text[i]));
        return Utf8::encode(key);
    }
    // Not UTF-8: trim and upper-case the ASCII bytes only.
    std::size_t begin = 0;
    std::size_t end = model.size();
    while (begin < end && (model[begin] == ' ' || model[begin] == '\t')) ++begin;
    while (end > begin && (model[end - 1] == ' ' || model[end - 1] == '\t')) --end;
    std::string key(model.substr(begin, end - begin));
    // Bytes outside a to z, including those above 127, pass through unchanged.
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return key;
}

std::optional<std::string> LuminanceWeights::sensorName(std::string_view model) {
    const auto& table = cameraModels();
    auto it = table.find(cameraKey(model));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

LuminanceWeights LuminanceWeights::forSensor(std::string_view sensor) {
    const auto& table = sensors();
    auto it = table.find(sensor);
    // The match is case-sensitive: "A7III" finds nothing and gets rec709.
    return it == table.end() ? rec709 : it->second;
}

}  // namespace velnor
