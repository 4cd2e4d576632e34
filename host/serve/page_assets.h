// The served page's files, compiled into the binary (embed_page.cmake).
#pragma once

#include <span>
#include <string_view>

namespace panelhost::serve {

struct Asset {
    std::string_view path;   // "/index.html"
    std::string_view type;   // media type
    std::span<const unsigned char> bytes;
};

std::span<const Asset> page_assets();

}  // namespace panelhost::serve
