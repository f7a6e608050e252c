// A stand-in for "whisper-cli" in tests. It insists on the exact command line the recogniser
// uses, checks the WAV file it is given, and prints what its "model" file scripts:
//
//   text heard {ms} ms          the line to print; {samples}, {ms}, {peak} and {GGML_BACKEND_PATH}
//                               are filled in (peak is the largest |sample| as an integer)
//   lang de                     the "-l" value it expects
//   exit 3                      the exit code after printing
//   sleep_ms 500                a pause before printing
//   started /path/to/file       written as soon as the WAV file has been checked
//   log /path/to/file           appends "argv[1..] | samples=N peak=P mode=600" per run
//
// Only the file's first 64 KiB up to the first zero byte are read, so a file padded with zeros
// to a catalogue model's size works as a script too.
//
// Exit codes of its own: 64 bad command line, 65 wrong language, 66 bad WAV file, 67 WAV file
// readable by others.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

int fail(int code, const std::string& why) {
  std::cerr << "fake whisper-cli: " << why << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 10 || args[0] != "-m" || args[2] != "-f" || args[4] != "-nt" ||
      args[5] != "-np" || args[6] != "-l" || args[8] != "-t" || args[9] != "4")
    return fail(64, "unexpected command line");
  const std::string& model = args[1];
  const std::string& wav_path = args[3];
  const std::string& lang = args[7];

  // The script is the head of the model file: a model file of the catalogue's size is the script
  // followed by zeros, and only its first 64 KiB are read.
  std::map<std::string, std::string> script;
  std::ifstream sf(model, std::ios::binary);
  if (!sf) return fail(64, "model file missing: " + model);
  std::string head(65536, '\0');
  sf.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(sf.gcount()));
  head.resize(std::min(head.size(), head.find('\0')));
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) script[line.substr(0, sp)] = line.substr(sp + 1);
  }
  if (script.count("lang") && script["lang"] != lang) return fail(65, "language " + lang);

  struct stat st {};
  if (::stat(wav_path.c_str(), &st) != 0) return fail(66, "no WAV file " + wav_path);
  if ((st.st_mode & 0777) != 0600) return fail(67, "WAV file mode is not 0600");
  std::ifstream wf(wav_path, std::ios::binary);
  const std::string w((std::istreambuf_iterator<char>(wf)), std::istreambuf_iterator<char>());
  if (w.size() < 44 || w.compare(0, 4, "RIFF") != 0 || u32(w, 4) != w.size() - 8 ||
      w.compare(8, 8, "WAVEfmt ") != 0 || u32(w, 16) != 16 || u16(w, 20) != 1 || u16(w, 22) != 1 ||
      u32(w, 24) != 16000 || u32(w, 28) != 32000 || u16(w, 32) != 2 || u16(w, 34) != 16 ||
      w.compare(36, 4, "data") != 0 || u32(w, 40) != w.size() - 44)
    return fail(66, "bad WAV header");
  const std::size_t samples = (w.size() - 44) / 2;
  int peak = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const int v = static_cast<std::int16_t>(u16(w, 44 + 2 * i));
    peak = std::max(peak, std::abs(v));
  }

  if (script.count("started")) std::ofstream(script["started"]) << "running\n";
  if (script.count("sleep_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(script["sleep_ms"].c_str())));
  if (script.count("log")) {
    std::ofstream log(script["log"], std::ios::app);
    for (const auto& a : args) log << a << ' ';
    log << "| samples=" << samples << " peak=" << peak << "\n";
  }
  std::string text = script["text"];
  replace_all(text, "{samples}", std::to_string(samples));
  replace_all(text, "{ms}", std::to_string(samples * 1000 / 16000));
  replace_all(text, "{peak}", std::to_string(peak));
  const char* metal = std::getenv("GGML_BACKEND_PATH");
  replace_all(text, "{GGML_BACKEND_PATH}", metal ? metal : "");
  std::cout << text << std::flush;
  return script.count("exit") ? std::atoi(script["exit"].c_str()) : 0;
}
