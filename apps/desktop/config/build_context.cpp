/*
 * Builds the program's context by passing the build-embedded assets, icon and page scripts to
 * assemble_app_context.
 */
#include "config/context.hpp"
#include "config/embedded.hpp"

namespace tavelo::config {

std::expected<AppContext, std::string> build_app_context() {
  return assemble_app_context(
      EmbeddedData{embedded_assets(), embedded_window_icon(), embedded_page_scripts()});
}

}  // namespace tavelo::config
