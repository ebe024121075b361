// An ALSA capture device for tests, loaded by the ALSA configuration as
//   pcm_type.tavelo_fake { lib "<this module>" }
//   pcm.NAME { type tavelo_fake  free_opens N  stall_after FRAMES }
// It offers S16 mono 16 kHz and behaves as a sound card can:
// - free_opens N: the first N opens (of this name, in this process) succeed; after that another program holds the device, so a
//   non-blocking open fails with EBUSY and a blocking one waits (here up to a minute) for it.
// - stall_after FRAMES: once started it delivers this many frames of silence and then nothing
//   more, its descriptor never becoming readable (a device that stalls without an error).

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Opens so far, per device name.
std::mutex opens_mutex;
std::map<std::string, long> opens;

long count_open(const char* name) {
  std::lock_guard lock(opens_mutex);
  return ++opens[name ? name : ""];
}

struct FakePcm {
  snd_pcm_ioplug_t io{};
  int pipe_fds[2] = {-1, -1};  // the read end is the never-readable descriptor
  snd_pcm_uframes_t stall_after = 0;
  bool running = false;

  ~FakePcm() {
    for (int fd : pipe_fds)
      if (fd >= 0) ::close(fd);
  }
};

FakePcm* self(snd_pcm_ioplug_t* io) { return static_cast<FakePcm*>(io->private_data); }

int fake_start(snd_pcm_ioplug_t* io) {
  self(io)->running = true;
  return 0;
}

int fake_stop(snd_pcm_ioplug_t* io) {
  self(io)->running = false;
  return 0;
}

// The hardware position: the frames delivered before the stall, then it stands still.
snd_pcm_sframes_t fake_pointer(snd_pcm_ioplug_t* io) {
  if (!self(io)->running) return 0;
  return static_cast<snd_pcm_sframes_t>(self(io)->stall_after % io->buffer_size);
}

snd_pcm_sframes_t fake_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  return static_cast<snd_pcm_sframes_t>(size);
}

int fake_close(snd_pcm_ioplug_t* io) {
  delete self(io);
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = fake_start;
  c.stop = fake_stop;
  c.pointer = fake_pointer;
  c.transfer = fake_transfer;
  c.close = fake_close;
  return c;
}();

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(tavelo_fake) {
  (void)root;
  long free_opens = 1L << 30;
  long stall_after = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint"))
      continue;
    if (!std::strcmp(id, "free_opens") && snd_config_get_integer(n, &free_opens) >= 0) continue;
    if (!std::strcmp(id, "stall_after") && snd_config_get_integer(n, &stall_after) >= 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  if (count_open(name) > free_opens) {
    if (mode & SND_PCM_NONBLOCK) return -EBUSY;
    // The other program keeps the device: a blocking open waits for it.
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return -EBUSY;
  }

  auto pcm = std::make_unique<FakePcm>();
  if (::pipe(pcm->pipe_fds) < 0) return -errno;
  pcm->stall_after = static_cast<snd_pcm_uframes_t>(stall_after);
  pcm->io.version = SND_PCM_IOPLUG_VERSION;
  pcm->io.name = "Tavelo fake capture";
  pcm->io.callback = &kCallbacks;
  pcm->io.private_data = pcm.get();
  pcm->io.poll_fd = pcm->pipe_fds[0];
  pcm->io.poll_events = POLLIN;
  pcm->io.mmap_rw = 0;
  if (int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode); err < 0) return err;
  snd_pcm_ioplug_t* io = &pcm->io;
  FakePcm* owned = pcm.release();  // fake_close deletes it from here on

  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 16000, 16000);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  if (err < 0) {
    snd_pcm_ioplug_delete(io);  // calls fake_close
    return err;
  }
  (void)owned;
  *pcmp = io->pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(tavelo_fake);
