#pragma once
#include <webkit2/webkit2.h>

#include "config/assets.hpp"

namespace tavelo::shell {

// Serves the embedded assets under the page's origin. The table must outlive the context.
void register_asset_scheme(WebKitWebContext* context, config::AssetTable assets);

}  // namespace tavelo::shell
