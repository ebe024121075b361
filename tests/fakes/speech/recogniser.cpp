#include "speech/recogniser.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace tavelo::fakes::speech {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "word(2)" is the second pronunciation of "word".
std::string base_word(std::string_view entry) {
  auto paren = entry.find('(');
  return std::string(entry.substr(0, paren));
}

bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

struct ConfigDeleter {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};

}  // namespace

struct Model::Private {
  std::unique_ptr<cmd_ln_t, ConfigDeleter> config;
  fs::path scratch;  // the word list's dictionary, removed with the model
  int frame_rate = 100;
  int prespeech_frames = 20;
  std::mutex mutex;
  std::vector<std::pair<ps_decoder_t*, bool>> idle;  // with whether it has adapted

  ~Private() {
    for (auto& [d, _] : idle) ps_free(d);
    if (!scratch.empty()) {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    }
  }
};

Model::Model(std::unique_ptr<Private> p) : p_(std::move(p)) {}
Model::~Model() = default;
int Model::frame_rate() const { return p_->frame_rate; }
int Model::prespeech_frames() const { return p_->prespeech_frames; }

Decoder::Decoder(Decoder&& other) noexcept
    : model_(std::move(other.model_)),
      ps_(std::exchange(other.ps_, nullptr)),
      adapted_(other.adapted_) {}

const Model& Decoder::model() const { return *model_; }

Decoder::~Decoder() {
  if (ps_ != nullptr && model_) model_->release(ps_, adapted_);
}

// A stream's decoder is not handed to the next stream: its feature normalisation stays fitted to
// what that stream heard (a minute of an idle sink's quiet, say), and a later stream's speech came
// back garbled from it, with no pause ever found. Every stream starts from a fresh decoder, which
// recognises its first utterance with the second pass of end_utterance.
void Model::release(ps_decoder_t* decoder, bool /*adapted*/) { ps_free(decoder); }

std::expected<Decoder, std::string> Model::acquire() {
  std::lock_guard lock(p_->mutex);
  if (!p_->idle.empty()) {
    auto [d, adapted] = p_->idle.back();
    p_->idle.pop_back();
    return Decoder(shared_from_this(), d, adapted);
  }
  ps_decoder_t* d = ps_init(p_->config.get());
  if (d == nullptr) return std::unexpected("the speech recogniser could not be started");

  return Decoder(shared_from_this(), d, false);
}

std::expected<std::shared_ptr<Model>, std::string> Model::load(ModelOptions options) {
  err_set_logfp(nullptr);  // the library's own chatter would bury the stand-in's lines
  const fs::path dir = options.model_dir;
  const fs::path acoustic = dir / "en-us";
  const fs::path full_dict = dir / "cmudict-en-us.dict";
  if (!fs::is_directory(acoustic) || !fs::is_regular_file(full_dict))
    return std::unexpected("the en-us speech model is not installed in " + dir.string());

  auto p = std::make_unique<Private>();
  std::string dict = full_dict.string();
  std::string search_flag = "-lm";
  std::string search_file = (dir / "en-us.lm.bin").string();

  if (options.words) {
    std::set<std::string> wanted;
    for (const auto& w : *options.words)
      if (!w.empty()) wanted.insert(lower(w));
    if (wanted.empty()) return std::unexpected("the word list holds no words");
    std::ifstream in(full_dict);
    std::string line;
    std::string entries;
    std::set<std::string> found;
    while (std::getline(in, line)) {
      const std::string head = line.substr(0, line.find(' '));
      const std::string word = base_word(head);
      if (wanted.contains(word)) {
        entries += line + "\n";
        found.insert(word);
      }
    }
    std::string missing;
    for (const auto& w : wanted)
      if (!found.contains(w)) missing += (missing.empty() ? "" : ", ") + w;
    if (!missing.empty())
      return std::unexpected("these words are not in the speech model's dictionary: " + missing);

    std::string templ = (fs::temp_directory_path() / "tavelo-speech-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      return std::unexpected("could not make a scratch directory for the word list");
    p->scratch = templ;
    std::ofstream(p->scratch / "words.dict") << entries;
    // The full language model over a dictionary of only these words: it keeps the model's
    // word statistics, which recognise synthetic speech far better than a flat word loop.
    dict = (p->scratch / "words.dict").string();
  } else if (options.grammar_file) {
    if (!fs::is_regular_file(*options.grammar_file))
      return std::unexpected("the grammar file " + *options.grammar_file + " cannot be read");
    search_flag = "-jsgf";
    search_file = *options.grammar_file;
  }

  const std::string acoustic_dir = acoustic.string();
  std::vector<std::string> args = {"-hmm",      acoustic_dir, "-dict", dict,     search_flag,
                                   search_file, "-samprate",  "16000", "-logfn", "/dev/null"};
  if (!options.words && !options.grammar_file) {
    // The full vocabulary takes more than one core's time per second of audio with every pass
    // on; one pass with a narrower search keeps two live streams up on a busy machine. The small
    // vocabularies are cheap and keep all passes, which recognise them better.
    for (const char* a :
         {"-fwdflat", "no", "-bestpath", "no", "-maxhmmpf", "3000", "-maxwpf", "10"})
      args.emplace_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) return std::unexpected("the speech recogniser's settings were refused");
  p->config.reset(config);
  p->frame_rate = cmd_ln_int32_r(config, "-frate");
  p->prespeech_frames = cmd_ln_int32_r(config, "-vad_prespeech");

  ps_decoder_t* first = ps_init(config);
  if (first == nullptr) {
    return std::unexpected(options.grammar_file
                               ? "the grammar could not be loaded (a syntax error, or a word "
                                 "that is not in the dictionary)"
                               : "the speech recogniser could not be started");
  }
  p->idle.emplace_back(first, false);
  return std::make_shared<Model>(std::move(p));
}

Recogniser::Recogniser(Decoder decoder, int pause_ms)
    : decoder_(std::move(decoder)),
      pause_samples_(static_cast<std::uint64_t>(std::max(pause_ms, 10)) * 16) {
  // A pooled decoder forgets the noise level and the frame count of its last stream.
  ps_start_stream(decoder_.get());
}

Recogniser::~Recogniser() {
  if (in_utterance_) ps_end_utt(decoder_.get());
}

namespace {

// The hypothesis so far (or of the ended utterance), its first word at `anchor` seconds into the
// stream: the decoder counts only the frames its voice detector let through, so its frame
// numbers place words within an utterance but not within the stream.
Hypothesis read_hypothesis(ps_decoder_t* ps, int frame_rate, double anchor) {
  Hypothesis h;
  std::optional<int> first_frame;
  logmath_t* lmath = ps_get_logmath(ps);
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    const std::string word = base_word(ps_seg_word(seg));
    if (is_filler(word)) continue;
    int sf = 0;
    int ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    int32 ascr = 0;
    int32 lscr = 0;
    int32 lback = 0;
    const double posterior = logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
    if (!first_frame) first_frame = sf;
    Word w{word, anchor + static_cast<double>(sf - *first_frame) / frame_rate,
           anchor + static_cast<double>(ef + 1 - *first_frame) / frame_rate,
           std::clamp(posterior, 0.0, 1.0)};
    h.text += (h.text.empty() ? "" : " ") + word;
    h.words.push_back(std::move(w));
  }
  if (!h.words.empty()) {
    double sum = 0;
    for (const auto& w : h.words) sum += w.confidence;
    h.confidence = sum / static_cast<double>(h.words.size());
    h.start = h.words.front().start;
    h.end = h.words.back().end;
  }
  return h;
}

}  // namespace

std::optional<Hypothesis> Recogniser::end_utterance() {
  ps_decoder_t* ps = decoder_.get();
  ps_end_utt(ps);
  in_utterance_ = false;
  in_speech_ = false;
  last_interim_.clear();
  Hypothesis h = read_hypothesis(ps, decoder_.model().frame_rate(), speech_start_);
  if (!decoder_.adapted() && !h.text.empty() && !utterance_audio_.empty()) {
    // A fresh decoder's cepstral means are the model's defaults, far from the speaker's, and
    // its first utterance comes out mangled; once that utterance has updated them, a second
    // pass over the same audio is recognised as well as every later one.
    ps_start_stream(ps);
    ps_start_utt(ps);
    ps_process_raw(ps, utterance_audio_.data(), utterance_audio_.size(), FALSE, FALSE);
    ps_end_utt(ps);
    Hypothesis again = read_hypothesis(ps, decoder_.model().frame_rate(), speech_start_);
    if (!again.text.empty()) h = std::move(again);
    decoder_.set_adapted();
  }
  utterance_audio_.clear();
  if (h.text.empty()) return std::nullopt;
  return h;
}

std::vector<Event> Recogniser::feed(std::span<const std::int16_t> original) {
  std::vector<Event> events;
  ps_decoder_t* ps = decoder_.get();
  // Digital silence (all an idle sound server sends) has no energy to normalise features by; the
  // decoder hears a faint hiss in its place.
  std::vector<std::int16_t> input(original.begin(), original.end());
  for (std::size_t i = 0; i < input.size(); i += 160) {
    const std::size_t n = std::min<std::size_t>(160, input.size() - i);
    if (std::all_of(input.begin() + i, input.begin() + i + n,
                    [](std::int16_t v) { return v >= -1 && v <= 1; })) {
      for (std::size_t j = i; j < i + n; ++j) {
        hiss_ = hiss_ * 1664525u + 1013904223u;
        input[j] = static_cast<std::int16_t>(static_cast<int>(hiss_ >> 27) - 16);
      }
    }
  }
  const std::span<const std::int16_t> samples(input);
  if (!in_utterance_) {
    ps_start_utt(ps);
    in_utterance_ = true;
    utterance_start_ = samples_fed_;
    utterance_audio_.clear();
    keep_audio_ = !decoder_.adapted();
  }
  if (keep_audio_) {
    if (utterance_audio_.size() + samples.size() > kMaxKeptSamples) {
      keep_audio_ = false;  // too long to decode twice
      utterance_audio_.clear();
    } else {
      utterance_audio_.insert(utterance_audio_.end(), samples.begin(), samples.end());
    }
    // Before speech starts only the last second is worth a second pass: a stream that idles
    // for minutes keeps no more than that.
    constexpr std::size_t kLead = 16000;
    if (!in_speech_ && utterance_audio_.size() > 2 * kLead) {
      const std::size_t drop = utterance_audio_.size() - kLead;
      utterance_audio_.erase(utterance_audio_.begin(),
                             utterance_audio_.begin() + static_cast<std::ptrdiff_t>(drop));
      utterance_start_ += drop;
    }
  }
  ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE);
  samples_fed_ += samples.size();
  // Near-silence in 10 ms windows: below about -60 dBFS.
  constexpr std::size_t kWindow = 160;
  constexpr double kQuiet = 32.0;
  for (std::size_t i = 0; i < samples.size(); i += kWindow) {
    const std::size_t n = std::min(kWindow, samples.size() - i);
    double sum = 0;
    for (std::size_t j = i; j < i + n; ++j) sum += static_cast<double>(samples[j]) * samples[j];
    if (std::sqrt(sum / static_cast<double>(n)) < kQuiet) {
      quiet_run_ += n;
    } else {
      quiet_run_ = 0;
    }
  }
  const bool speech = ps_get_in_speech(ps) != 0 && quiet_run_ < pause_samples_;
  if (speech && !in_speech_) {
    // The detector needs a stretch of voice before it says so; the utterance's first frame is
    // that much earlier.
    const Model& model = decoder_.model();
    const double lead = static_cast<double>(model.prespeech_frames()) / model.frame_rate();
    speech_start_ = std::max(0.0, static_cast<double>(samples_fed_) / kSampleRate - lead);
    in_speech_ = true;
    Hypothesis started;
    started.start = speech_start_;
    events.push_back({Event::Kind::SpeechStarted, std::move(started)});
  }
  if (in_speech_ && speech) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    if (hyp != nullptr && *hyp != '\0' && last_interim_ != hyp) {
      last_interim_ = hyp;
      Hypothesis h = read_hypothesis(ps, decoder_.model().frame_rate(), speech_start_);
      if (!h.text.empty()) events.push_back({Event::Kind::Interim, std::move(h)});
    }
  }
  if (in_speech_ && !speech) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    if (hyp == nullptr || *hyp == '\0') {
      // Nothing was heard (the detector's first guess on a fresh stream, or a noise): ending the
      // utterance would fold its frames into the feature normalisation and spoil what follows.
      in_speech_ = false;
    } else if (auto final = end_utterance()) {
      events.push_back({Event::Kind::Final, std::move(*final)});
    }
  }
  return events;
}

std::optional<Hypothesis> Recogniser::finish() {
  if (!in_utterance_) return std::nullopt;
  const bool had_speech = in_speech_;
  if (had_speech) {
    // The front end holds back the last frames until it knows what follows; a moment of
    // silence lets the end of the last word through.
    const std::vector<std::int16_t> silence(kSampleRate * 3 / 10, 0);
    ps_process_raw(decoder_.get(), silence.data(), silence.size(), FALSE, FALSE);
    if (keep_audio_)
      utterance_audio_.insert(utterance_audio_.end(), silence.begin(), silence.end());
  }
  auto final = end_utterance();
  if (!had_speech) return std::nullopt;
  return final;
}

std::expected<std::vector<Hypothesis>, std::string> recognise_all(
    Model& model, std::span<const std::int16_t> samples) {
  auto decoder = model.acquire();
  if (!decoder) return std::unexpected(decoder.error());
  Recogniser rec(std::move(*decoder));
  std::vector<Hypothesis> finals;
  constexpr std::size_t kChunk = 1600;  // 100 ms, so the pauses are found as in a stream
  for (std::size_t i = 0; i < samples.size(); i += kChunk) {
    const auto part = samples.subspan(i, std::min(kChunk, samples.size() - i));
    for (auto& e : rec.feed(part))
      if (e.kind == Event::Kind::Final) finals.push_back(std::move(e.hypothesis));
  }
  if (auto last = rec.finish()) finals.push_back(std::move(*last));
  return finals;
}

}  // namespace tavelo::fakes::speech
