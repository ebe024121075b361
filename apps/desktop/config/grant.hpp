#pragma once
// What the page may call of the shell's own facilities. The catalogue names, per facility, one
// allowing and one denying permission for each command plus default sets; a capability lists
// permissions for a set of windows; resolving the capabilities gives the grant, which alone
// decides at run time. The system's own commands need no grant.

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::config {

// Facility commands are invoked by the page as "plugin:<facility>|<command>".
inline constexpr std::string_view facility_prefix = "plugin:";

// Splits "plugin:window|set_size" into {"window", "set_size"}; none for anything else.
struct FacilityCommand {
  std::string_view facility;
  std::string_view command;
};
std::expected<FacilityCommand, std::string> split_facility_command(std::string_view full_name);
std::string facility_command_name(std::string_view facility, std::string_view command);

struct Permission {
  std::string identifier;              // "window:allow-set-size"
  bool allow = true;
  std::vector<std::string> commands;   // full names
};

struct PermissionSet {
  std::string identifier;              // "window:default"
  std::vector<std::string> permissions;
};

struct Catalogue {
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
  const Permission* find_permission(std::string_view identifier) const;
  const PermissionSet* find_set(std::string_view identifier) const;
};

// A window label pattern: letters, digits, "-", "_", "/", ":" and the wildcards "*" (any run)
// and "?" (one character).
class WindowPattern {
 public:
  static std::expected<WindowPattern, std::string> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> permissions;  // permission or set identifiers
};

class Grant {
 public:
  struct Entry {
    WindowPattern window;
    std::set<std::string, std::less<>> commands;
  };

  // Whether the window may call the facility command (its full name).
  bool allows(std::string_view window_label, std::string_view command) const;
  // All commands granted to a window, in name order.
  std::vector<std::string> commands_for(std::string_view window_label) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend std::expected<Grant, std::string> resolve_grant(const Catalogue&,
                                                         const std::vector<Capability>&);
  std::vector<Entry> entries_;
};

// Resolves capabilities against the catalogue: the union of the allowed commands of every listed
// permission (sets expanded), less every denied one. Fails on an unknown identifier or window
// pattern.
std::expected<Grant, std::string> resolve_grant(const Catalogue& catalogue,
                                                const std::vector<Capability>& capabilities);

// The shell's catalogue for its core facilities and its deep-link, global-shortcut and
// URL-opening facilities.
Catalogue shell_catalogue();

// The capability of the window "main" and the page served from the embedded assets.
std::vector<Capability> main_capabilities();

}  // namespace tavelo::config
