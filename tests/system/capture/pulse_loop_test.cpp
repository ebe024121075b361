// The pulse main loop that looks at its descriptors at most once a period: what comes during its
// pause is taken in one go when it looks again, and a caller that takes its lock, waits for an
// answer or stops it is never held back by the pause. The periods are far longer than any test,
// so only the loop's own rules can end a pause. It needs no sound server: the loop's events are
// the pulse API's own, on a pipe.
#include "capture/linux/pulse_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.hpp"

namespace tavelo::audio::pulse {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finishes_within;

constexpr std::chrono::milliseconds kLongPause = 60s;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  void put(char byte) const { ASSERT_EQ(::write(fds_[1], &byte, 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// Reads everything on the pipe each time the loop reports it readable.
struct Reader {
  std::atomic<int> calls{0};
  std::atomic<int> bytes{0};

  static void on_readable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* self = static_cast<Reader*>(data);
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) self->bytes += static_cast<int>(got);
    ++self->calls;  // after the read: whatever is written from here on comes later
  }
};

// Takes one byte each time, as the pulse API's socket reader takes one piece of a message each
// turn of the loop.
struct PieceReader {
  std::atomic<int> bytes{0};

  static void on_readable(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    char byte = 0;
    if (::read(fd, &byte, 1) == 1) ++static_cast<PieceReader*>(data)->bytes;
  }
};

struct Timer {
  PacedLoop* loop;
  bool fired = false;  // with the loop's lock held

  static void on_time(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                      void* data) {
    auto* self = static_cast<Timer*>(data);
    self->fired = true;
    api->time_free(event);
    self->loop->signal();
  }
};

// A started loop whose pause lasts a minute, watching a pipe. `look_once` ends its first look:
// from then on the thread is in its pause.
class PacedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = PacedLoop::create(kLongPause);
    ASSERT_TRUE(loop_);
    ASSERT_TRUE(loop_->start());
  }
  void TearDown() override {
    if (!loop_ || event_ == nullptr) return;
    LoopLock lock(loop_.get());
    loop_->api()->io_free(event_);
  }

  // Watches the pipe with `callback`, writes 'a' and waits until `seen` holds.
  template <typename Seen>
  void look_once(pa_io_event_cb_t callback, void* data, Seen seen) {
    {
      LoopLock lock(loop_.get());
      event_ =
          loop_->api()->io_new(loop_->api(), pipe_.read_end(), PA_IO_EVENT_INPUT, callback, data);
    }
    ASSERT_NE(event_, nullptr);
    pipe_.put('a');
    ASSERT_TRUE(eventually(seen));
  }

  // Declared before the loop, so that they outlive its thread.
  Reader reader_;
  PieceReader pieces_;
  Pipe pipe_;
  std::unique_ptr<PacedLoop> loop_;
  pa_io_event* event_ = nullptr;
};

TEST_F(PacedLoopTest, WhatComesDuringThePauseIsTakenInOneGo) {
  ASSERT_NO_FATAL_FAILURE(
      look_once(&Reader::on_readable, &reader_, [&] { return reader_.calls.load() == 1; }));
  // Spaced out, so that a loop that looked each time would find them one by one.
  for (char c : {'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}) {
    pipe_.put(c);
    std::this_thread::sleep_for(2ms);
  }
  // The pause would last a minute; a caller taking the lock ends it.
  { LoopLock nudge(loop_.get()); }
  ASSERT_TRUE(eventually([&] { return reader_.bytes.load() == 10; }));
  // One look for 'a', at most one for a piece written before the thread had begun its pause,
  // and one for the rest.
  EXPECT_LE(reader_.calls.load(), 3) << "the nine pieces came one by one, not in one look";
}

TEST_F(PacedLoopTest, AReaderThatTakesOnePieceATurnGetsEverythingInOneLook) {
  ASSERT_NO_FATAL_FAILURE(
      look_once(&PieceReader::on_readable, &pieces_, [&] { return pieces_.bytes.load() == 1; }));
  {
    // Written while the lock is held, so the whole message is there when the thread looks.
    LoopLock lock(loop_.get());
    for (char c : {'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}) pipe_.put(c);
  }
  EXPECT_TRUE(eventually([&] { return pieces_.bytes.load() == 10; }))
      << pieces_.bytes.load() << " of 10 bytes: the pause came between the pieces";
}

TEST_F(PacedLoopTest, ACallerWaitsForItsAnswerAndNotForThePause) {
  ASSERT_NO_FATAL_FAILURE(
      look_once(&Reader::on_readable, &reader_, [&] { return reader_.calls.load() == 1; }));
  Timer timer{loop_.get()};
  finishes_within(20s, "waiting for a timer of the paused loop", [&] {
    LoopLock lock(loop_.get());
    timeval now{};
    ASSERT_NE(loop_->api()->time_new(loop_->api(), pa_gettimeofday(&now), &Timer::on_time, &timer),
              nullptr);
    while (!timer.fired) loop_->wait();
  });
  EXPECT_TRUE(timer.fired);
}

TEST_F(PacedLoopTest, StoppingDoesNotWaitOutThePause) {
  ASSERT_NO_FATAL_FAILURE(
      look_once(&Reader::on_readable, &reader_, [&] { return reader_.calls.load() == 1; }));
  finishes_within(20s, "stopping the paused loop", [&] { loop_.reset(); });
  EXPECT_FALSE(loop_);
}

}  // namespace
}  // namespace tavelo::audio::pulse
