#pragma once
// Speech recognition for the speech stand-in, on PocketSphinx with the en-us model. A `Model`
// loads the configuration once (the full language model, a JSGF grammar, or a word list: the
// language model over a dictionary of just those words) and hands out decoders, one made ahead
// for the first stream, a fresh one for each later stream. A `Recogniser` owns one
// decoder for one stream and turns audio, fed in any chunking, into events: speech started, an
// interim hypothesis whenever it changed, and a final one at each pause (the end of speech by the
// decoder's voice activity detection, or a stretch of near-silence).
//
//   auto model = Model::load({.words = std::vector<std::string>{"hello", "world"}});
//   Recogniser rec(std::move(*(*model)->acquire()), 200);  // a 200 ms pause ends an utterance
//   for (auto& e : rec.feed(samples)) ...       // SpeechStarted / Interim / Final
//   if (auto last = rec.finish()) ...           // the pending speech at the end of the stream

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace tavelo::fakes::speech {

struct ModelOptions {
  std::string model_dir = "/usr/share/pocketsphinx/model/en-us";
  std::optional<std::vector<std::string>> words;  // recognise only these words
  std::optional<std::string> grammar_file;        // a JSGF grammar over the full dictionary
};

inline constexpr double kSampleRate = 16000;

struct Word {
  std::string word;
  double start = 0;  // seconds from the start of the stream
  double end = 0;
  double confidence = 0;
};

struct Hypothesis {
  std::string text;
  std::vector<Word> words;
  double confidence = 0;
  double start = 0;  // seconds from the start of the stream
  double end = 0;
};

struct Event {
  enum class Kind { SpeechStarted, Interim, Final };
  Kind kind;
  Hypothesis hypothesis;  // SpeechStarted: only `start`
};

class Model;

// A decoder of a model's, for one stream; it is freed when this is destroyed.
class Decoder {
 public:
  Decoder(std::shared_ptr<Model> model, ps_decoder_s* decoder, bool adapted)
      : model_(std::move(model)), ps_(decoder), adapted_(adapted) {}
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder();
  ps_decoder_s* get() const { return ps_; }
  const Model& model() const;
  // Whether it has finished an utterance of speech, so its feature normalisation fits speech.
  bool adapted() const { return adapted_; }
  void set_adapted() { adapted_ = true; }

 private:
  std::shared_ptr<Model> model_;
  ps_decoder_s* ps_;
  bool adapted_;
};

class Model : public std::enable_shared_from_this<Model> {
 public:
  // Loads the configuration and makes a first decoder, so a bad model, grammar or word is
  // reported here and not on the first stream.
  static std::expected<std::shared_ptr<Model>, std::string> load(ModelOptions options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  std::expected<Decoder, std::string> acquire();
  int frame_rate() const;        // feature frames per second
  int prespeech_frames() const;  // frames of voice before the detector reports speech

  struct Private;
  explicit Model(std::unique_ptr<Private> p);

 private:
  friend class Decoder;
  void release(ps_decoder_s* decoder, bool adapted);
  std::unique_ptr<Private> p_;
};

class Recogniser {
 public:
  // `pause_ms`: this much near-silence after speech ends the utterance even when the decoder's
  // voice detector has not said so (digital silence, as from an idle sound server, never does).
  explicit Recogniser(Decoder decoder, int pause_ms = 500);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // 16 kHz mono samples in stream order.
  std::vector<Event> feed(std::span<const std::int16_t> original);
  // Ends the stream: the final hypothesis of speech still pending, if any.
  std::optional<Hypothesis> finish();

 private:
  std::optional<Hypothesis> end_utterance();

  Decoder decoder_;
  bool in_utterance_ = false;
  bool in_speech_ = false;
  std::string last_interim_;
  static constexpr std::size_t kMaxKeptSamples = 60 * 16000;
  std::uint64_t samples_fed_ = 0;
  std::uint32_t hiss_ = 1;  // the generator of the hiss that stands in for digital silence
  std::uint64_t utterance_start_ = 0;  // the stream position of utterance_audio_'s first sample
  double speech_start_ = 0;            // when the current utterance's speech began, in seconds
  bool keep_audio_ = false;            // the utterance's audio is kept for a second pass
  std::vector<std::int16_t> utterance_audio_;
  std::uint64_t pause_samples_;
  std::uint64_t quiet_run_ = 0;  // samples of near-silence in a row, up to the last one fed
};

// The finals of a whole recording, one per stretch of speech.
std::expected<std::vector<Hypothesis>, std::string> recognise_all(
    Model& model, std::span<const std::int16_t> samples);

}  // namespace tavelo::fakes::speech
