// Feeds arbitrary bytes to the download-feed reader. Only its own coding error
// may come out, and every release it names has an absolute address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/tools/StarNetFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velnor::StarNetFeed feed;
    try {
        feed = velnor::StarNetFeed::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const velnor::JSONCodingError&) {
        return 0;
    }
    for (const auto& [identifier, tool] : feed.tools)
        for (const auto& [platform, release] : tool.latest)
            if (release.archive.url.empty()) std::abort();
    for (const auto tool : velnor::allStarNetTools)
        if (const auto release = feed.release(tool, velnor::StarNetFeed::platform); release && release->archive.url.empty())
            std::abort();
    return 0;
}
