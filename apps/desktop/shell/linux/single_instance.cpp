#include "shell/linux/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "shell/launch_message.hpp"

namespace tavelo::shell {

namespace {

// The hand-over is one launch message (launch_message.hpp). The running instance answers one
// byte when it has taken the launch over.
constexpr char kAccepted = 'K';
constexpr int kPeerTimeoutSeconds = 5;
constexpr int kConnectAttempts = 3;
// How long a launch waits for another launch's decision before it gives up.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::string errno_text(int error) { return std::strerror(error); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Held while a launch decides whether it is the running instance (and while the running
// instance removes its socket at the end): looking at the socket, replacing a stale one, binding
// and listening happen as one step, so launches started at the same moment never both become the
// running instance, and none removes the socket of another that has just made it. The lock file
// stays in place: removing it would let a launch lock a file that is already gone.
class PathLock {
 public:
  static Result<PathLock> take(const std::string& socket_path) {
    const std::string path = socket_path + ".lock";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      int error = errno;
      return std::unexpected(fmt::format("cannot open the lock file {}: {}{}", path,
                                         errno_text(error),
                                         error == EACCES ? " (it belongs to another user)" : ""));
    }
    // Polled rather than blocking, so that a launch that hangs while it holds the lock (stopped
    // in a debugger, say) cannot hold every later launch for ever.
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return std::unexpected(fmt::format("cannot lock {}: {}", path, errno_text(errno)));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(
            fmt::format("another launch has held the lock {} for {} seconds; giving up", path,
                        std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count()));
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    return PathLock(std::move(fd));
  }

 private:
  explicit PathLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The second launch's side: send the launch and wait for the running instance to take it.
Result<void> hand_over(int fd, const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.size() > kMaxLaunchArguments) {
    return std::unexpected(
        fmt::format("the launch has {} arguments and at most {} can be handed over", argv.size(),
                    kMaxLaunchArguments));
  }
  std::string message = encode_launch(Launch{argv, cwd});
  if (message.size() - 4 > kMaxLaunchMessage) {
    return std::unexpected(fmt::format(
        "the arguments are too long to hand over (at most {} KiB with the working directory)",
        kMaxLaunchMessage / 1024));
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  char answer = 0;
  for (;;) {
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::unexpected(std::string("the running instance did not answer"));
    }
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0 || answer != kAccepted) {
      return std::unexpected(std::string("the running instance refused the hand-over"));
    }
    return {};
  }
}

// The identifier as it appears in file names.
std::string file_id(std::string_view identifier) {
  std::string id(identifier);
  for (char& c : id) {
    if (c == '.' || c == '-') c = '_';
  }
  return id;
}

// A folder (not a link to one) of this user that nobody else may enter.
bool private_folder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool private_folder(const char* path, uid_t uid) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && private_folder(st, uid);
}

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, otherwise ~/.cache
// ($HOME, or the home folder of the user's account); made with mode 0700 when missing. It must
// be a folder of this user (a link to one is followed) that nobody else can write to, since a
// folder made in it is only as safe as the folder itself.
Result<std::string> user_cache_folder(uid_t uid) {
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] == '/') {
      home = env_home;
    } else {
      std::vector<char> buffer(16384);
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) {
      return std::unexpected(std::string(
          "neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor a home folder is known, so there is no "
          "folder of this user for the instance socket"));
    }
    cache = home + "/.cache";
  }
  if (g_mkdir_with_parents(cache.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format(
        "cannot make the cache folder {} for the instance socket: {}", cache, errno_text(errno)));
  }
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 022) != 0) {
    return std::unexpected(fmt::format(
        "the cache folder {} is not a folder of this user that only this user can write to; the "
        "instance socket was not put there",
        cache));
  }
  return cache;
}

}  // namespace

struct SingleInstance::Impl {
  struct Peer {
    Impl* owner = nullptr;
    Fd fd;
    LaunchReader reader;
    guint read_watch = 0;
    guint timeout = 0;
  };

  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  Fd listener;
  guint accept_watch = 0;
  guint retry_timer = 0;
  Limits limits;
  OnSecondInstance on_second_instance;
  std::list<Peer> peers;  // oldest first

  ~Impl() {
    if (accept_watch != 0) g_source_remove(accept_watch);
    if (retry_timer != 0) g_source_remove(retry_timer);
    while (!peers.empty()) drop(peers.begin(), false);
    listener.reset();
    // Remove the socket file only while it is still the one this instance made; under the lock,
    // so that a launch that has just found it stale and made its own keeps it.
    auto lock = PathLock::take(path);
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  void watch_listener() {
    if (retry_timer != 0) g_source_remove(retry_timer);
    retry_timer = 0;
    if (accept_watch == 0) {
      accept_watch = g_unix_fd_add(listener.get(), G_IO_IN, &Impl::on_accept, this);
    }
  }

  // A peer ended: a descriptor is free again, so a listener set aside for the lack of one is
  // watched again.
  void drop(std::list<Peer>::iterator it, bool resume = true) {
    if (it->read_watch != 0) g_source_remove(it->read_watch);
    if (it->timeout != 0) g_source_remove(it->timeout);
    peers.erase(it);
    if (resume && accept_watch == 0 && retry_timer != 0) watch_listener();
  }

  std::list<Peer>::iterator find(Peer* p) {
    for (auto it = peers.begin(); it != peers.end(); ++it) {
      if (&*it == p) return it;
    }
    return peers.end();
  }

  // Takes every waiting connection. Returns whether the listener stays watched: not when the
  // process is out of descriptors and none of its peers can give one back, since the listener
  // then stays readable and watching it would only spin the main loop.
  bool accept_waiting(std::vector<Launch>& finished) {
    for (;;) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.get() < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        if ((error == EMFILE || error == ENFILE) && !peers.empty()) {
          drop(peers.begin(), false);  // the peer that has waited longest gives its descriptor
          continue;
        }
        // Out of descriptors with no peer to drop, or out of memory: look again a little later.
        retry_timer = g_timeout_add(static_cast<guint>(limits.descriptor_retry.count()),
                                    &Impl::on_retry, this);
        return false;
      }
      // Only a launch of our own user may hand its arguments to us.
      auto uid = peer_uid(fd.get());
      if (!uid || *uid != ::geteuid()) continue;
      peers.emplace_back();
      Peer& peer = peers.back();
      peer.owner = this;
      peer.fd = std::move(fd);
      // A real launch has sent its whole message by now, more often than not.
      if (auto launch = read_peer(peer); launch || peer.fd.get() < 0) {
        if (launch) finished.push_back(std::move(*launch));
        peers.pop_back();
        continue;
      }
      peer.read_watch = g_unix_fd_add(peer.fd.get(), G_IO_IN, &Impl::on_peer_readable, &peer);
      peer.timeout = g_timeout_add(static_cast<guint>(limits.peer_timeout.count()),
                                   &Impl::on_peer_timeout, &peer);
      if (peers.size() > limits.max_peers) drop(peers.begin(), false);
    }
  }

  // Reads what the peer has sent. Gives its launch when the message is complete (then answers
  // it); closes the peer's descriptor when it has ended, refused or broken.
  static std::optional<Launch> read_peer(Peer& peer) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(peer.fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n <= 0) {
        peer.fd.reset();
        return std::nullopt;
      }
      const LaunchReader::State state =
          peer.reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      if (state == LaunchReader::State::Reading) continue;
      if (state == LaunchReader::State::Refused) {
        peer.fd.reset();
        return std::nullopt;
      }
      ::send(peer.fd.get(), &kAccepted, 1, MSG_NOSIGNAL);
      peer.fd.reset();
      return peer.reader.launch();
    }
  }

  // Hands the launches on; the callback may end this guard, so nothing of it is touched after.
  static void deliver(OnSecondInstance callback, std::vector<Launch> launches) {
    if (!callback) return;
    for (auto& launch : launches) callback(std::move(launch.argv), std::move(launch.cwd));
  }

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<Launch> finished;
    const bool keep = self->accept_waiting(finished);
    if (!keep) self->accept_watch = 0;  // this source ends with the return below
    if (!finished.empty()) deliver(self->on_second_instance, std::move(finished));
    return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->retry_timer = 0;  // this source ends with the return below
    self->watch_listener();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_peer_timeout(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    Impl* self = peer->owner;
    peer->timeout = 0;  // this source ends with the return below
    self->drop(self->find(peer));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    Impl* self = peer->owner;
    std::optional<Launch> launch = read_peer(*peer);
    if (!launch && peer->fd.get() >= 0) return G_SOURCE_CONTINUE;
    peer->read_watch = 0;  // this source ends with the return below
    self->drop(self->find(peer));
    if (launch) deliver(self->on_second_instance, {std::move(*launch)});
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

std::string SingleInstance::socket_name_for(std::string_view identifier) {
  return fmt::format("{}_si.sock", file_id(identifier));
}

Result<std::string> SingleInstance::socket_path_for(std::string_view identifier) {
  const uid_t uid = ::geteuid();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/' && private_folder(runtime, uid)) {
    return fmt::format("{}/{}", runtime, socket_name_for(identifier));
  }
  // Not a shared folder such as /tmp, where any user could make the name first: the user's own
  // cache folder, which nobody else can write to.
  auto cache = user_cache_folder(uid);
  if (!cache) return std::unexpected(cache.error());
  const std::string folder = fmt::format("{}/{}", *cache, file_id(identifier));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make the folder {} for the instance socket: {}",
                                       folder, errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect the folder {} for the instance socket: {}",
                                       folder, errno_text(errno)));
  }
  if (!private_folder(st, uid)) {
    return std::unexpected(fmt::format(
        "{} is not a folder of this user closed to others; the instance socket was not put there "
        "and the path was left untouched",
        folder));
  }
  return fmt::format("{}/{}", folder, socket_name_for(identifier));
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    std::string socket_path, std::vector<std::string> argv, std::string cwd,
    OnSecondInstance on_second_instance, Limits limits) {
  using Out = std::pair<Role, std::unique_ptr<SingleInstance>>;
  if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(fmt::format("the socket path \"{}\" is empty or too long", socket_path));
  }
  const sockaddr_un addr = address_of(socket_path);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);

  auto lock = PathLock::take(socket_path);
  if (!lock) return std::unexpected(lock.error());

  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return std::unexpected(
            fmt::format("{} exists and is not a socket; it was left untouched", socket_path));
      }
      Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
      // Bounded waits, the connection's too: a running instance that takes nobody (its queue
      // full, say) must not hold this launch for ever.
      timeval tv{kPeerTimeoutSeconds, 0};
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd.get(), sa, sizeof addr) == 0) {
        // The arguments may carry a sign-in code: hand them only to our own user.
        auto uid = peer_uid(fd.get());
        if (!uid || *uid != ::geteuid()) {
          return std::unexpected(fmt::format(
              "the instance listening on {} belongs to another user; the launch was not handed "
              "over",
              socket_path));
        }
        // The running instance is found; other launches need not wait for this hand-over.
        { [[maybe_unused]] PathLock released = std::move(*lock); }
        auto handed = hand_over(fd.get(), argv, cwd);
        if (!handed) {
          return std::unexpected(
              fmt::format("could not hand the launch over to the running instance on {}: {}",
                          socket_path, handed.error()));
        }
        return Out{Role::Secondary, nullptr};
      }
      int error = errno;
      if (error == EAGAIN) {
        return std::unexpected(
            fmt::format("the running instance on {} took no new launch within {} seconds",
                        socket_path, kPeerTimeoutSeconds));
      }
      if (error != ECONNREFUSED) {
        return std::unexpected(fmt::format("cannot connect to the running instance on {}: {}",
                                           socket_path, errno_text(error)));
      }
      // Nobody listens: a socket file left by an instance that ended without removing it.
      struct stat again {};
      if (::lstat(socket_path.c_str(), &again) == 0 && S_ISSOCK(again.st_mode) &&
          again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
          ::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(
            fmt::format("cannot replace the stale socket {}: {}", socket_path, errno_text(errno)));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(fmt::format("cannot inspect {}: {}", socket_path, errno_text(errno)));
    }

    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
    if (::bind(listener.get(), sa, sizeof addr) != 0) {
      if (errno == EADDRINUSE) continue;  // another launch got there first: talk to it
      return std::unexpected(
          fmt::format("cannot listen on {}: {}", socket_path, errno_text(errno)));
    }
    // The mode of a socket file is set by path; nobody can connect before listen below.
    struct stat bound {};
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &bound) != 0) {
      int error = errno;
      ::unlink(socket_path.c_str());
      return std::unexpected(
          fmt::format("cannot set the mode of {}: {}", socket_path, errno_text(error)));
    }
    if (::listen(listener.get(), 16) != 0) {
      int error = errno;
      ::unlink(socket_path.c_str());
      return std::unexpected(
          fmt::format("cannot listen on {}: {}", socket_path, errno_text(error)));
    }
    auto impl = std::make_unique<Impl>();
    impl->path = socket_path;
    impl->dev = bound.st_dev;
    impl->ino = bound.st_ino;
    impl->listener = std::move(listener);
    impl->on_second_instance = std::move(on_second_instance);
    impl->limits = limits;
    impl->watch_listener();
    return Out{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
  }
  return std::unexpected(fmt::format(
      "cannot become or reach the running instance on {}: the socket keeps changing", socket_path));
}

}  // namespace tavelo::shell
