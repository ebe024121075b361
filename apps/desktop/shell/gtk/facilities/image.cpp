// Images for the page's use with other facilities: made from pixels, from encoded bytes or from
// a file, and read back.
#include "shell/gtk/facilities/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

// Copies a pixbuf into a packed RGBA buffer, adding an alpha channel when the pixbuf has none.
Result<std::shared_ptr<Image>> from_pixbuf(GdkPixbuf* pixbuf) {
  // A pixbuf that has alpha is shared through a new reference. One without alpha gets a copy whose
  // alpha is opaque, because substitute_color is FALSE, and the GRef owns that copy.
  GRef<GdkPixbuf> owned = gdk_pixbuf_get_has_alpha(pixbuf)
                              ? GRef<GdkPixbuf>::retain(pixbuf)
                              : GRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  GdkPixbuf* rgba = owned.get();
  if (rgba == nullptr) return std::unexpected(std::string("the image cannot be converted to RGBA"));
  auto image = std::make_shared<Image>();
  image->width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image->height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image->rgba.reserve(std::size_t{image->width} * image->height * 4);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    // Each row starts at y * stride, but only width * 4 bytes of it are taken, so any row padding
    // is dropped and the result is exactly width * height * 4 bytes.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image->rgba.insert(image->rgba.end(), row, row + std::size_t{image->width} * 4);
  }
  return image;
}

Result<std::shared_ptr<Image>> decode(const std::vector<std::uint8_t>& bytes) {
  auto owned_loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  GdkPixbufLoader* loader = owned_loader.get();
  GError* error = nullptr;
  // Closing the loader finishes the decode and reports a truncated image. On failure the loader is
  // closed again, ignoring the error, so it is always closed before owned_loader drops it.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    GErrorPtr owned(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    // owned frees the GError only when this block ends, after the message has been formatted from
    // it.
    return std::unexpected(fmt::format("the bytes are not an image: {}", error_text(error)));
  }
  // The loader keeps ownership of this pixbuf. from_pixbuf copies its pixels out before
  // owned_loader lets it go.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  auto image = pixbuf != nullptr ? from_pixbuf(pixbuf)
                                 : Result<std::shared_ptr<Image>>(std::unexpected(std::string("the bytes are not an image")));
  return image;
}

}  // namespace

// Reads a resource id and fetches it as an Image. An id outside 0..UINT32_MAX is refused before
// the cast, so -1 cannot wrap to 4294967295. An id that belongs to another kind of resource fails
// the cast and also answers "there is no image".
Result<std::shared_ptr<Image>> image_argument(FacilityCall& call, std::string_view key) {
  auto rid = call.arguments().integer(key);
  if (!rid) return std::unexpected(rid.error());
  auto image = *rid >= 0 && *rid <= UINT32_MAX
                   ? call.app.resources.get<Image>(static_cast<std::uint32_t>(*rid))
                   : nullptr;
  if (!image) return std::unexpected(fmt::format("there is no image {}", *rid));
  return image;
}

void add_image_facility(FacilityTable& table) {
  table[command_name("image", "new")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(rgba, args.bytes("rgba"));
    TAVELO_TRY(width, args.integer("width"));
    TAVELO_TRY(height, args.integer("height"));
    // By short-circuit, width * height * 4 is only computed once both sides are within 1..16384.
    // For example, 2 by 3 needs exactly 24 bytes.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
        rgba.size() != static_cast<std::size_t>(width * height * 4)) {
      call.fail(fmt::format("an image of {} by {} needs {} bytes of RGBA, not {}", width, height,
                            width > 0 && height > 0 ? width * height * 4 : 0, rgba.size()));
      return;
    }
    auto image = std::make_shared<Image>();
    image->width = static_cast<std::uint32_t>(width);
    image->height = static_cast<std::uint32_t>(height);
    image->rgba = std::move(rgba);
    // Answers with the new resource id, which later image commands and other facilities pass back.
    // Ids count up from 1.
    call.ok(call.app.resources.add(image));
  };
  table[command_name("image", "from_bytes")] = [](FacilityCall& call) {
    TAVELO_TRY(bytes, call.arguments().bytes("bytes"));
    TAVELO_TRY(image, decode(bytes));
    call.ok(call.app.resources.add(image));
  };
  table[command_name("image", "from_path")] = [](FacilityCall& call) {
    TAVELO_TRY(path, call.arguments().string("path"));
    GError* error = nullptr;
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!pixbuf) {
      GErrorPtr owned(error);
      call.fail(fmt::format("cannot read the image {}: {}", path, error_text(error)));
      return;
    }
    // from_pixbuf copies the pixels, so the file's pixbuf is released when pixbuf goes out of
    // scope.
    auto image = from_pixbuf(pixbuf.get());
    if (!image) {
      call.fail(image.error());
      return;
    }
    call.ok(call.app.resources.add(*image));
  };
  table[command_name("image", "rgba")] = [](FacilityCall& call) {
    TAVELO_TRY(image, image_argument(call, "rid"));
    // The bytes go back row by row from the top, 4 per pixel, as JSON made from the byte vector.
    call.ok(Json(image->rgba));
  };
  table[command_name("image", "size")] = [](FacilityCall& call) {
    TAVELO_TRY(image, image_argument(call, "rid"));
    call.ok(Json{{"width", image->width}, {"height", image->height}});
  };
}

}  // namespace tavelo::shell
