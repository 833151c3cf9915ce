// Feeds arbitrary bytes to the recipe reader. Only its own coding error may
// come out; a recipe it reads writes and reads back equal, and its copied
// command line can always be made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/develop/Recipe.hpp"
#include "core/tools/ToolSelection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto object = nlohmann::json::parse(data, data + size, nullptr, false);
    if (object.is_discarded()) return 0;
    velnor::Recipe recipe;
    try {
        recipe = velnor::Recipe::fromJSON(object);
    } catch (const velnor::RecipeCodingError&) {
        return 0;
    }
    const velnor::Recipe back = velnor::Recipe::fromJSON(nlohmann::json::parse(recipe.jsonText()));
    if (!(back == recipe)) std::abort();
    const velnor::ToolSelection tools(velnor::StarRemovalEngine::starNet2, velnor::DenoiseEngine::deepSNR, std::nullopt,
                                      std::nullopt, std::nullopt);
    if (recipe.cliCommand("/data/M42.tiff", "/data/M42-render.tiff", tools).empty()) std::abort();
    return 0;
}
