#pragma once
// Child processes for the system tests: started with their own environment and directory, their
// output collected while the GLib main context of the test keeps running (the code under test
// answers them from there).

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavelo::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the main context until pred holds or the deadline passes; returns pred().
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

class Child {
 public:
  // argv[0] is the program path. env entries "NAME=value" are added to the environment.
  Child(std::vector<std::string> argv, std::vector<std::string> env = {},
        std::optional<std::string> cwd = std::nullopt) {
    // Everything the child needs is built before fork: after it, only exec-safe calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text = env;  // the given values replace inherited ones
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& given : env) {
        auto name = given.substr(0, given.find('=') + 1);
        if (entry.starts_with(name)) replaced = true;
      }
      if (!replaced) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Collects what the child wrote so far.
  void collect() {
    drain(out_fd_, result_.out);
    drain(err_fd_, result_.err);
  }

  const ProcessResult& result() const { return result_; }

  // Whether the child has ended, without waiting; its exit status is in result() once it has.
  bool finished() {
    if (reaped_) return true;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    collect();
    return true;
  }

  // Waits for the child to end while the main context runs.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    bool ended = pump_until(
        [&] {
          collect();
          int status = 0;
          pid_t r = waitpid(pid_, &status, WNOHANG);
          if (r == pid_) {
            reaped_ = true;
            result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          return false;
        },
        limit);
    if (!ended) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
    collect();
    return result_;
  }

  // Asks the child to end (SIGTERM) and waits for it.
  ProcessResult stop() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
    return wait();
  }

 private:
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
};

inline ProcessResult run(std::vector<std::string> argv, std::vector<std::string> env = {},
                         std::optional<std::string> cwd = std::nullopt) {
  Child child(std::move(argv), std::move(env), std::move(cwd));
  return child.wait();
}

}  // namespace tavelo::testing
