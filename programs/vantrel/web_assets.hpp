#pragma once
#include <string_view>
namespace vantrel::cli {
struct WebAsset {
    std::string_view path;
    std::string_view content_type;
    std::string_view body;
};
const WebAsset* find_web_asset(std::string_view path);
}  // namespace vantrel::cli
