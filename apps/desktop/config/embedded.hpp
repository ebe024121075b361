#pragma once
// What the build step embeds into the program (the definitions are generated sources).

#include <span>

#include "config/assets.hpp"
#include "config/context.hpp"

namespace tavelo::config {

// The page's four files, compressed.
AssetTable embedded_assets();
// The 32 by 32 window icon as RGBA pixels.
WindowIcon embedded_window_icon();
// The shell's page-side scripts in their order of installation.
std::span<const PageScript> embedded_page_scripts();

}  // namespace tavelo::config
