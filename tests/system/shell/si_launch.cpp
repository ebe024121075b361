// A stand-in for the program's start for the single-instance tests.
//   si_launch launch <socket> [args...]   acquire the guard; a second launch prints "secondary"
//                                         and exits 0 (a first one prints "primary", exits 3)
//   si_launch serve <socket> <mode> [spare-fds]  be the running instance, the socket set to
//                                         <mode> (octal); print "listening", then
//                                         "launch <args>|<cwd>" per second launch, until SIGTERM;
//                                         with spare-fds, the descriptor limit leaves only that
//                                         many descriptors free once listening
//   si_launch race <socket> <go-file> [args...]  wait until <go-file> exists, then launch: a
//                                         second launch prints "secondary" and exits 0, a first
//                                         one prints "primary" and serves like "serve"
//   si_launch raw <socket> <len|-> [args...]  hand a launch over without any check of the
//                                         listener, optionally with a false length; prints
//                                         "accepted" (exit 0) or "refused" (exit 1)
// A <socket> written "id:<identifier>" is the program's own socket for that application
// identifier (in $XDG_RUNTIME_DIR, or the user's folder under /tmp when that is unset).
// Errors go to standard error with exit status 2.

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/linux/single_instance.hpp"

using tavelo::shell::SingleInstance;

namespace {

std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

int raw(const char* path, const char* length, std::vector<std::string> argv) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(argv.size()));
  for (auto& a : argv) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string cwd = current_dir();
  put_u32(body, static_cast<std::uint32_t>(cwd.size()));
  body += cwd;
  std::string message;
  put_u32(message, std::strcmp(length, "-") == 0
                       ? static_cast<std::uint32_t>(body.size())
                       : static_cast<std::uint32_t>(std::strtoul(length, nullptr, 0)));
  message += body;

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 2;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  char answer = 0;
  if (recv(fd, &answer, 1, 0) == 1 && answer == 'K') {
    std::puts("accepted");
    return 0;
  }
  std::puts("refused");
  return 1;
}

// Lowers the soft descriptor limit to just above the highest descriptor open now and takes every
// descriptor under it but `spare` (kept open for the rest of the process).
bool leave_spare_descriptors(int spare) {
  int highest = 2;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) highest = std::max(highest, fd);  // not the listing's own
  }
  closedir(dir);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Fill every free descriptor below the limit, then give back the spare ones.
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  for (int i = 0; i < spare && !filler.empty(); ++i) {
    close(filler.back());
    filler.pop_back();
  }
  return errno == EMFILE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: si_launch launch|serve|raw <socket> ...\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string path = argv[2];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (path.starts_with("id:")) {
    auto found = SingleInstance::socket_path_for(path.substr(3));
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().c_str());
      return 2;
    }
    path = *found;
  }

  if (mode == "raw") {
    if (argc < 4) return 2;
    std::vector<std::string> args{argv[0]};
    for (int i = 4; i < argc; ++i) args.emplace_back(argv[i]);
    return raw(path.c_str(), argv[3], std::move(args));
  }

  std::vector<std::string> args{argv[0]};
  if (mode == "launch") {
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  }
  if (mode == "race") {
    if (argc < 4) return 2;
    for (int i = 4; i < argc; ++i) args.emplace_back(argv[i]);
    struct stat go {};
    while (stat(argv[3], &go) != 0) usleep(200);
  }
  auto acquired = SingleInstance::acquire(path, args, current_dir(),
                                          [](std::vector<std::string> got, std::string cwd) {
                                            std::string line = "launch";
                                            for (auto& a : got) line += " " + a;
                                            std::printf("%s|%s\n", line.c_str(), cwd.c_str());
                                          });
  if (!acquired) {
    std::fprintf(stderr, "%s\n", acquired.error().c_str());
    return 2;
  }
  auto& [role, guard] = *acquired;
  if (mode == "launch") {
    if (role == SingleInstance::Role::Secondary) {
      std::puts("secondary");
      return 0;
    }
    std::puts("primary");
    return 3;
  }
  if (mode == "race") {
    if (role == SingleInstance::Role::Secondary) {
      std::puts("secondary");
      return 0;
    }
    std::puts("primary");
  } else {
    if (mode != "serve" || role != SingleInstance::Role::Primary || argc < 4) return 2;
    chmod(path.c_str(), static_cast<mode_t>(std::strtoul(argv[3], nullptr, 8)));
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  // The main loop has made its own descriptors by now.
  g_main_context_iteration(nullptr, FALSE);
  if (mode == "serve" && argc >= 5 && !leave_spare_descriptors(std::atoi(argv[4]))) {
    std::fprintf(stderr, "cannot lower the descriptor limit: %s\n", std::strerror(errno));
    return 2;
  }
  if (mode == "serve") std::puts("listening");
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  guard.reset();
  return 0;
}
