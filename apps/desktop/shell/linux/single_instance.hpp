#pragma once
// One running instance per user: the first launch listens on a local socket; a later launch
// connects, hands over its arguments and working directory, and exits.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/host.hpp"

namespace tavelo::shell {

// What the running instance gives the peers on its socket. A peer is any program of the same
// user, so none may make it hold much memory or keep a real second launch waiting.
struct InstanceLimits {
  // Peers read at once. A peer accepted past this takes the place of the one that has waited
  // longest without finishing its launch, so a crowd of peers that never finish cannot keep a
  // real launch, which sends everything at once, out.
  std::size_t max_peers = 8;
  // How long a peer may take to send its whole launch.
  std::chrono::milliseconds peer_timeout{5000};
  // How long the socket goes unwatched when the process is out of descriptors and no peer of
  // its own can give one back (unless a peer ends first).
  std::chrono::milliseconds descriptor_retry{250};
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  using OnSecondInstance = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  using Limits = InstanceLimits;

  // Connects to a running instance at socket_path and hands it argv and cwd (-> Secondary; the
  // caller then exits 0; the returned object is null), or becomes the running instance listening
  // there (-> Primary; keep the object alive as long as the guard should hold). Launches decide
  // this one at a time, under a lock on the file socket_path + ".lock", so launches started
  // together never make two running instances; a launch that cannot take the lock within ten
  // seconds gives up with an error text. The listening
  // socket is watched on the default GLib main context, so on_second_instance runs on the main
  // thread, once for each second launch from a peer of the same user; peers of other users are
  // refused; a launch over the message's bounds (launch_message.hpp) is dropped without a call.
  // The socket file gets mode 0600; a stale socket file (nobody listening) is replaced;
  // a path that exists and is not a socket is refused with an error text and left untouched, and
  // so is a socket that another user listens on (argv may carry a sign-in code).
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(
      std::string socket_path, std::vector<std::string> argv, std::string cwd,
      OnSecondInstance on_second_instance, Limits limits = {});

  // The socket's file name for an application identifier: "{}_si.sock" with every "." and "-"
  // of the identifier replaced by "_" ("com.tavelo.app" -> "com_tavelo_app_si.sock").
  static std::string socket_name_for(std::string_view identifier);

  // The socket path of the current user: in $XDG_RUNTIME_DIR when it is set and is a folder of
  // this user closed to others; otherwise in the folder "{}" (the same replacement) in the
  // user's cache folder ($XDG_CACHE_HOME, or ~/.cache), made with mode 0700 when missing. Never
  // in a folder that all users share, such as /tmp, where another user could make the name
  // first. A folder there that is a link, not a folder, another user's or open to others is
  // refused with an error text and left untouched, and so is a cache folder that is not the
  // user's or that others can write to.
  static Result<std::string> socket_path_for(std::string_view identifier);

  // Stops listening and removes the socket file.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::shell
