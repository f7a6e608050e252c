// PocketSphinx behind the recogniser port: the languages are the model folders installed, the
// analyzer decodes 16 kHz audio continuously, reports the utterance's hypothesis as a volatile
// result whenever it changes (looked at every 100 ms of audio), and ends an utterance with a
// final result when its voice-activity detector hears the speech end, when asked to finalise,
// or when the input finishes. While the detector hears speech an unchanged hypothesis is
// reported again every 300 ms, so the session sees the utterance go on.

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "json/json.h"
#include "speech/port.h"

namespace brindlecast_platform::speech {

namespace {

namespace fs = std::filesystem;
using brindlecast_base::Err;
using brindlecast_base::Result;
using brindlecast_base::Status;

constexpr double kRate = 16000;
// Counted over whole blocks and reset to zero at each look, so the real spacing depends on block
// size: with 512-sample blocks the look comes at the fourth block, after 2048 samples.
constexpr std::size_t kHypEvery = 1600;  // samples between looks at the hypothesis (100 ms)
// Tested during a look at the hypothesis, so repeats fall on those looks: with 1600-sample blocks
// every third one qualifies.
constexpr std::size_t kStillOn = 4800;   // an unchanged hypothesis is reported again after 300 ms
                                         // of speech, so a long word is not taken for the end

struct Model {
  std::string id;  // BCP 47
  fs::path acoustic, language, dictionary;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "en-us" or "en_US.UTF-8" as "en-US"; empty for nothing usable.
std::string bcp47(std::string s) {
  s = s.substr(0, s.find_first_of(".@"));
  std::replace(s.begin(), s.end(), '_', '-');
  const auto dash = s.find('-');
  std::string out = lower(s.substr(0, dash));
  if (dash != std::string::npos) {
    std::string region = s.substr(dash + 1);
    for (auto& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += "-" + region;
  }
  return out;
}

// Lists the usable model folders below root. The folder name is the key to everything: "en-us"
// must hold "en-us/mdef" and "en-us.lm.bin", and gives the id "en-US". A folder lacking either of
// these or a dictionary is skipped, and a root that cannot be opened yields an empty list.
std::vector<Model> installed(const fs::path& root) {
  std::vector<Model> out;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.is_directory(ec)) dirs.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the listing, and the first match that
  // supported_locale() picks for a bare language, repeatable.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    const std::string name = dir.filename().string();
    Model m;
    m.id = bcp47(name);
    m.acoustic = dir / name;
    m.language = dir / (name + ".lm.bin");
    if (!fs::exists(m.acoustic / "mdef", ec) || !fs::exists(m.language, ec)) continue;
    std::vector<fs::path> dicts;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
      if (f.path().extension() == ".dict") dicts.push_back(f.path());
    }
    if (dicts.empty()) continue;
    std::sort(dicts.begin(), dicts.end());
    // With several dictionaries the first by path wins.
    m.dictionary = dicts.front();
    out.push_back(std::move(m));
  }
  return out;
}

// English names of languages and regions from the system's ISO code tables, when installed.
std::string iso_name(const char* file, const char* table, const std::string& code) {
  std::ifstream in(std::string("/usr/share/iso-codes/json/") + file);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto doc = brindlecast_core::json::parse(text.str());
    const auto* list = doc.find(table);
    if (list == nullptr || !list->is_array()) return {};
    for (const auto& item : list->items()) {
      const auto* a2 = item.find("alpha_2");
      const auto* name = item.find("name");
      if (a2 && name && a2->is_string() && name->is_string() &&
          lower(a2->as_string()) == lower(code)) {
        return name->as_string();
      }
    }
  } catch (const std::exception&) {
  }
  return {};
}

// Callers' threads merely queue marks and audio; the decoder, the pending results and the counters
// are touched inside next_result(), so they need no lock as long as one thread at a time calls it.
// An utterance opens with the first audio after the previous one ended, and positions are counted
// in samples since the analyzer was made.
class SphinxAnalyzer final : public Analyzer {
 public:
  SphinxAnalyzer(cmd_ln_t* config, ps_decoder_t* decoder) : config_(config), decoder_(decoder) {}
  // The analyzer owns both handles; the decoder goes first because it was built on the
  // configuration.
  ~SphinxAnalyzer() override {
    ps_free(decoder_);
    cmd_ln_free_r(config_);
  }

  std::optional<double> best_rate() override { return kRate; }
  void yield(std::vector<float> samples) override {
    input_.push({InputQueue::Item::Kind::audio, std::move(samples)});
  }
  void finish_input() override { input_.push({InputQueue::Item::Kind::finish, {}}); }
  void finalize() override { input_.push({InputQueue::Item::Kind::finalize, {}}); }
  void cancel_and_finish_now() override { input_.cancel(); }

  Result<std::optional<Transcript>> next_result() override {
    for (;;) {
      // Results already produced go out before more input is taken, so the final result made by a
      // finish mark is delivered before ended_ ends the stream.
      if (!pending_.empty()) {
        Transcript t = std::move(pending_.front());
        pending_.pop_front();
        return std::optional<Transcript>(std::move(t));
      }
      if (ended_) return std::optional<Transcript>();
      auto item = input_.pop();
      if (!item) return std::optional<Transcript>();  // cancelled
      switch (item->kind) {
        case InputQueue::Item::Kind::audio:
          if (auto ok = process(item->samples); !ok) return Err(ok.error());
          break;
        case InputQueue::Item::Kind::finalize:
          // Forced, so an open utterance gets a final result even if nothing was recognised. With
          // no utterance open, the mark produces nothing.
          end_utterance(true);
          break;
        case InputQueue::Item::Kind::finish:
          end_utterance(false);
          ended_ = true;
          break;
      }
    }
  }

 private:
  double seconds(std::uint64_t samples) const { return static_cast<double>(samples) / kRate; }

  // Decodes one block and queues at most one result: a final one if speech has just ended,
  // otherwise perhaps a volatile one.
  Status process(const std::vector<float>& samples) {
    pcm_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Clamping keeps the scaled value within 16 bits: 1.5 becomes 32767, and 0.5 becomes 16383
      // after truncation.
      const float v = std::clamp(samples[i], -1.0f, 1.0f);
      pcm_[i] = static_cast<int16>(v * 32767.0f);
    }
    if (!in_utt_) {
      if (ps_start_utt(decoder_) < 0) return Err("the recogniser cannot start an utterance");
      in_utt_ = true;
      heard_ = false;
      // The range starts where the utterance opens, leading silence included: opened after 32000
      // samples, it starts at 2.0 s.
      utt_start_ = processed_;
      since_hyp_ = 0;
    }
    // The two FALSE flags ask for the search to run now and say that this block is not the whole
    // utterance.
    if (ps_process_raw(decoder_, pcm_.data(), pcm_.size(), FALSE, FALSE) < 0) {
      return Err("the recogniser cannot decode the audio");
    }
    processed_ += samples.size();
    since_hyp_ += samples.size();
    const bool speech = ps_get_in_speech(decoder_) != 0;
    if (speech) heard_ = true;
    // Without heard_, the silence before the first word would end the utterance at once. The
    // detector is read once per block, so the end is placed at a block boundary.
    if (heard_ && !speech) {
      end_utterance(false);  // the detector heard the speech end
      return {};
    }
    if (since_hyp_ >= kHypEvery) {
      since_hyp_ = 0;
      std::int32_t score = 0;
      const char* hyp = ps_get_hyp(decoder_, &score);
      const std::string text = hyp ? hyp : "";
      // An empty hypothesis is not reported. New text goes out at once; the same text goes out
      // again only while speech is heard and 4800 samples have passed since the last report, which
      // keeps the session's timer from running out.
      if (!text.empty() &&
          (text != last_hyp_ || (speech && processed_ - last_report_ >= kStillOn))) {
        last_hyp_ = text;
        last_report_ = processed_;
        pending_.push_back({text, false, seconds(utt_start_), seconds(processed_)});
      }
    }
    return {};
  }

  // Ends the open utterance; its text becomes a final result (also an empty one when forced).
  void end_utterance(bool forced) {
    if (!in_utt_) return;
    // The utterance must be closed before the hypothesis is read, so that the text includes the
    // decoder's closing work on the last audio.
    ps_end_utt(decoder_);
    in_utt_ = false;
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(decoder_, &score);
    const std::string text = hyp ? hyp : "";
    // An unforced end stays silent if nothing was recognised or reported. If volatile text was
    // reported but the final text is empty, the empty final result still goes out to close it.
    if (forced || !text.empty() || !last_hyp_.empty()) {
      pending_.push_back({text, true, seconds(utt_start_), seconds(processed_)});
    }
    // Cleared so that the next utterance reports its first hypothesis even if the words are the
    // same.
    last_hyp_.clear();
  }

  cmd_ln_t* config_;
  ps_decoder_t* decoder_;
  InputQueue input_;
  std::deque<Transcript> pending_;
  std::vector<int16> pcm_;
  bool in_utt_ = false, heard_ = false, ended_ = false;
  std::uint64_t processed_ = 0, utt_start_ = 0, since_hyp_ = 0, last_report_ = 0;
  std::string last_hyp_;
};

// Keeps nothing but the root path: the folders are scanned anew on each call, so a model added or
// removed while running is noticed by the next one.
class Sphinx final : public Recognizer {
 public:
  explicit Sphinx(std::string root) : root_(std::move(root)) {}

  bool available() override { return !installed(root_).empty(); }

  std::vector<std::string> supported_locales() override {
    std::vector<std::string> out;
    for (const auto& m : installed(root_)) out.push_back(m.id);
    return out;
  }

  // Tries the whole tag, ignoring case, then, for a bare language, the first model of that
  // language: "en" with "en-gb" and "en-us" installed gives "en-GB". A tag with a region gets no
  // such fallback, so "en-AU" gives none there.
  std::optional<std::string> supported_locale(const std::string& locale) override {
    const std::string want = lower(bcp47(locale));
    if (want.empty()) return std::nullopt;
    const auto models = installed(root_);
    for (const auto& m : models) {
      if (lower(m.id) == want) return m.id;
    }
    if (want.find('-') == std::string::npos) {
      for (const auto& m : models) {
        if (lower(m.id.substr(0, m.id.find('-'))) == want) return m.id;
      }
    }
    return std::nullopt;
  }

  std::string current_locale() override {
    // Follows the POSIX precedence for messages; an empty variable counts as unset.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v == nullptr || *v == '\0') continue;
      const std::string id = bcp47(v);
      // The C locale speaks the system's own language, which is US English.
      if (id == "c" || id == "posix") return "en-US";
      return id;
    }
    return "en-US";
  }

  // Gives "English (United States)" for "en-US". An unknown region leaves the language name alone,
  // while an unknown language gives an empty string whatever the region.
  std::string display_name(const std::string& locale) override {
    const std::string id = bcp47(locale);
    const auto dash = id.find('-');
    const std::string language = iso_name("iso_639-2.json", "639-2", id.substr(0, dash));
    if (language.empty()) return {};
    if (dash == std::string::npos) return language;
    const std::string region = iso_name("iso_3166-1.json", "3166-1", id.substr(dash + 1));
    return region.empty() ? language : language + " (" + region + ")";
  }

  Status install_assets(const std::string&) override { return {}; }  // models come as packages

  Result<std::unique_ptr<Analyzer>> make_analyzer(const std::string& locale) override {
    for (const auto& m : installed(root_)) {
      // An exact comparison, so the caller must pass an id in the form supported_locale() returns;
      // "en-us" would not match "en-US".
      if (m.id != locale) continue;
      // The sample rate here must equal kRate, which callers are told to deliver. The argument
      // list is variadic, so it has to end with a null of pointer type.
      cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.acoustic.c_str(), "-lm",
                                     m.language.c_str(), "-dict", m.dictionary.c_str(), "-samprate",
                                     "16000", "-logfn", "/dev/null", static_cast<char*>(nullptr));
      if (config == nullptr) return Err("cannot configure the speech model for " + locale);
      ps_decoder_t* decoder = ps_init(config);
      if (decoder == nullptr) {
        cmd_ln_free_r(config);
        return Err("cannot load the speech model for " + locale);
      }
      // From here on the analyzer owns the configuration and the decoder and frees them.
      return std::unique_ptr<Analyzer>(std::make_unique<SphinxAnalyzer>(config, decoder));
    }
    return Err("no speech model installed for " + locale);
  }

 private:
  std::string root_;
};

}  // namespace

std::shared_ptr<Recognizer> pocketsphinx_recognizer(std::string model_root) {
  return std::make_shared<Sphinx>(std::move(model_root));
}

}  // namespace brindlecast_platform::speech
