// A stand-in for "llama-server" in tests. It takes the real server's command line, listens on
// the given port and answers /health and /completion as the environment scripts it:
//   FAKE_HEALTH_DELAY_MS  answer /health with 503 until this long after the start (default 0)
//   FAKE_HEALTH_NEVER     always 503 on /health
//   FAKE_EXIT_AT_START    exit with this code before listening
//   FAKE_REPLY            "plain" (default), "chunked", "503", "nocontent", "number", "garbage"
//   FAKE_CONTENT          the "content" text of a completion reply
//   FAKE_HEALTH_SLOW_MS   wait this long before answering each /health request
//   FAKE_COMPLETION_DELAY_MS  wait this long before answering each /completion request
//   FAKE_LOG              file that receives the argv line and each completion body
//   FAKE_KEY_LOG          file that receives the LLAMA_ARG_API_KEY value, one line per start
//   FAKE_SQUAT_FILE       the first start that creates this file lets another process take its
//                         port before it binds (as another local user could): a forked process
//                         listens there, writes "{pid} {port}" on the file's first line and then
//                         the first line of every request it gets; it ends after 60 s. The
//                         start itself then fails to bind, as the real server would.
// A request whose bearer token differs from LLAMA_ARG_API_KEY gets 401, and so does every
// request when the server was started without a key.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void log_line(const std::string& line) {
  const std::string path = env("FAKE_LOG");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void reply(int c, const std::string& status, const std::string& body, bool chunked = false) {
  std::string out = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    const size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
}

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Forks the process that takes the port first; returns once it listens.
void squat(const std::string& file, int port) {
  const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (created < 0) return;  // an earlier start squatted already
  ::close(created);
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::alarm(60);
    ::signal(SIGALRM, SIG_DFL);
    const int fd = listen_on(port);
    std::ofstream(file, std::ios::app) << ::getpid() << " " << port << "\n";
    ::close(ready[1]);
    if (fd < 0) ::_exit(1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      const std::string req = brindlecast_core::testing::read_request(c);
      std::ofstream(file, std::ios::app) << req.substr(0, req.find("\r\n")) << "\n";
      reply(c, "200 OK", "{\"status\":\"ok\"}");
      ::close(c);
    }
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    args += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  log_line("argv " + args);
  if (!env("FAKE_EXIT_AT_START").empty()) return std::atoi(env("FAKE_EXIT_AT_START").c_str());

  const auto start = std::chrono::steady_clock::now();
  const int delay_ms = std::atoi(env("FAKE_HEALTH_DELAY_MS", "0").c_str());
  const std::string key = env("LLAMA_ARG_API_KEY");
  if (const std::string key_log = env("FAKE_KEY_LOG"); !key_log.empty()) {
    std::ofstream(key_log, std::ios::app) << key << "\n";
  }
  const auto pause = [](const char* var) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env(var, "0").c_str())));
  };
  if (const std::string file = env("FAKE_SQUAT_FILE"); !file.empty()) squat(file, port);
  const int fd = listen_on(port);
  if (fd < 0) return 3;

  for (;;) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    const std::string req = brindlecast_core::testing::read_request(c);
    const std::string body = req.substr(std::min(req.size(), req.find("\r\n\r\n") + 4));
    const bool authorised =
        !key.empty() && req.find("Authorization: Bearer " + key + "\r\n") != std::string::npos;
    const auto up = std::chrono::steady_clock::now() - start;
    if (!authorised) {
      reply(c, "401 Unauthorized", "{\"error\":\"invalid api key\"}");
    } else if (req.rfind("GET /health ", 0) == 0) {
      pause("FAKE_HEALTH_SLOW_MS");
      const bool ready =
          env("FAKE_HEALTH_NEVER").empty() && up >= std::chrono::milliseconds(delay_ms);
      reply(c, ready ? "200 OK" : "503 Service Unavailable",
            ready ? "{\"status\":\"ok\"}" : "{\"status\":\"loading\"}");
    } else if (req.rfind("POST /completion ", 0) == 0) {
      log_line("body " + body);
      pause("FAKE_COMPLETION_DELAY_MS");
      const std::string mode = env("FAKE_REPLY", "plain");
      const std::string content =
          "{\"content\":\"" + json_escape(env("FAKE_CONTENT")) + "\",\"stop\":true}";
      if (mode == "503")
        reply(c, "503 Service Unavailable", "{\"error\":\"busy\"}");
      else if (mode == "nocontent")
        reply(c, "200 OK", "{\"stop\":true}");
      else if (mode == "number")
        reply(c, "200 OK", "{\"content\":5}");
      else if (mode == "garbage")
        reply(c, "200 OK", "not json");
      else
        reply(c, "200 OK", content, mode == "chunked");
    } else {
      reply(c, "404 Not Found", "");
    }
    ::close(c);
  }
}
