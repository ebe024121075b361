/*
 * Lexical POSIX path operations that never touch the disk. basename and dirname first strip
 * trailing slashes, keeping a lone "/", and extname builds on basename. join concatenates the
 * parts and hands the result to normalize, and resolve calls join with cwd as the first part.
 * Failures return a text that quotes the path.
 */
#include "shell/paths.hpp"

#include <fmt/format.h>

namespace tavelo::shell::paths {

namespace {

// At least one character is kept, so "/" stays "/" while "a//" becomes "a".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::expected<std::string, std::string> basename(std::string_view path,
                                                 std::optional<std::string_view> ext) {
  std::string_view p = strip_trailing_slashes(path);
  std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(fmt::format("The path {:?} has no file name", path));
  }
  // The suffix is dropped only when something is left: basename("a.txt", ".txt") gives "a", but
  // basename("a.txt", "a.txt") stays "a.txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

std::expected<std::string, std::string> dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") {
    return std::unexpected(fmt::format("The path {:?} has no parent folder", path));
  }
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::expected<std::string, std::string> extname(std::string_view path) {
  auto name = basename(path);
  if (!name) return std::unexpected(fmt::format("The path {:?} has no extension", path));
  // The last dot counts: "x.tar.gz" gives "gz", while "x." has no extension.
  auto dot = name->rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) {
    return std::unexpected(fmt::format("The path {:?} has no extension", path));
  }
  return name->substr(dot + 1);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::string normalize(std::string_view path) {
  bool absolute = is_absolute(path);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Looping while i equals size still reads the final component; a trailing slash yields an empty
  // part that is dropped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." cancels only a name. In a relative path leading ".." are kept ("../../a"); in an
      // absolute one they stop at the root ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return absolute ? std::string("/") : std::string(".");
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || absolute) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Empty parts are skipped and an absolute part discards everything before it: join({"a", "",
    // "/b", "c"}) gives "/b/c".
    if (part.empty()) continue;
    if (is_absolute(part) || joined.empty()) {
      joined = part;
    } else {
      joined += '/';
      joined += part;
    }
  }
  return normalize(joined);
}

std::string resolve(std::string_view cwd, const std::vector<std::string>& parts) {
  std::vector<std::string> all{std::string(cwd)};
  all.insert(all.end(), parts.begin(), parts.end());
  return join(all);
}

}  // namespace tavelo::shell::paths
