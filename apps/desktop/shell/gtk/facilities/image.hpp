#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

#include "shell/gtk/app_impl.hpp"

namespace tavelo::shell {

struct Image : Resource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // A pixbuf sharing nothing with the image.
  GRef<GdkPixbuf> to_pixbuf() const {
    GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
    return GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4)));
  }
};

// The image whose resource id is the argument `key`.
Result<std::shared_ptr<Image>> image_argument(FacilityCall& call, std::string_view key);

}  // namespace tavelo::shell
