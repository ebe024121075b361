#pragma once
// The configuration of a private session bus for a test: it listens on `socket`, lets every client
// own any name and watch every message, and names no service folders, so nothing is started on
// demand and a name nobody owns stays missing.

#include <filesystem>
#include <fstream>

namespace tavelo::testing {

inline void write_private_bus_config(const std::filesystem::path& config,
                                     const std::filesystem::path& socket) {
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace tavelo::testing
