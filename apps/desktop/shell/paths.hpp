#pragma once
// The path facility's operations on POSIX paths, lexical only: nothing here touches the disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::shell::paths {

// The last component; with `ext`, that suffix is dropped when the name ends with it.
std::expected<std::string, std::string> basename(std::string_view path,
                                                 std::optional<std::string_view> ext = {});
// The folder that holds the last component ("." for a bare name).
std::expected<std::string, std::string> dirname(std::string_view path);
// The extension of the last component, without its dot.
std::expected<std::string, std::string> extname(std::string_view path);
bool is_absolute(std::string_view path);
// "." and empty components dropped, ".." taken back lexically ("/.." is "/"); "" is ".".
std::string normalize(std::string_view path);
// Each absolute part starts over; the result is normalised.
std::string join(const std::vector<std::string>& parts);
// The parts joined onto `cwd` and normalised: always absolute when cwd is.
std::string resolve(std::string_view cwd, const std::vector<std::string>& parts);

}  // namespace tavelo::shell::paths
