#pragma once
// The dashboard page of `vantrel serve`, built into the program: the files of programs/vantrel/web
// and the charting library it draws with (uPlot, MIT licence), embedded at build time by
// cmake/embed_files.cmake, so the program serves the page with nothing installed beside it.

#include <span>
#include <string_view>

namespace vantrel::cli {

struct WebAsset {
    std::string_view path;          // "/index.html", "/assets/app.js", ...
    std::string_view content_type;  // with the charset for text
    std::string_view body;
};

// Every file embedded, each under its own path.
std::span<const WebAsset> web_assets();

// The file served at a request's path: "/" and "/index.html" give the page, "/assets/<name>" the
// script, style sheet and charting library it loads; nullptr for any other path.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace vantrel::cli
