#pragma once

// The page's files, built into the binary (made from page/ by embed_files.cmake).

#include <span>
#include <string_view>

namespace orvo::serve {

struct PageFile {
    std::string_view path;  // "/app.js"
    std::string_view type;  // "text/javascript; charset=utf-8"
    std::string_view body;
};

std::span<const PageFile> PageFiles();

}  // namespace orvo::serve
