// The lookup of the embedded page's files; their bytes are in the source generated at build time.

#include "web_assets.hpp"

namespace vantrel::cli {

const WebAsset* find_web_asset(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const WebAsset& asset : web_assets())
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace vantrel::cli
