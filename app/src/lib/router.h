#pragma once
// The command router: the one entry the window shell calls for every named command of the
// pages. It finds the command in the table, lets its handler read the arguments, runs the work
// where the command runs (the shell's main thread, the asynchronous executor, or the executor
// followed by the blocking pool) and answers the reply exactly once.
//
// A handler reads its inputs in the order of its parameter list (first the shared state where
// it needs it, then each argument by its camelCase key) and returns the work. The first failing
// read ends the command with its failure text. The work returns the answer; an exception that
// escapes it becomes the failure text (a pool task's as the shell's task-failure text).
//
//   table.add("studio_select", Runs::Sync, [](Call& c) -> Work {
//     auto app = c.app();
//     auto id = c.req<std::string>("id");
//     return [app, id] { return Answer::nothing(); };
//   });

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/camera_error.h"
#include "json/json.h"
#include "shell/app.h"
#include "shell/request.h"
#include "shell/task_pool.h"

namespace brindlecast_lib {
struct App;
}

namespace brindlecast_lib::router {

namespace sh = brindlecast_platform::shell;
namespace json = brindlecast_core::json;

enum class Runs : std::uint8_t {
  Sync,   // on the shell's main thread, one at a time, in arrival order
  Async,  // arguments and work on the asynchronous executor
  Pool,   // arguments on the asynchronous executor, work on the blocking pool
};

// What a command answers: compact JSON, nothing (the page gets null), raw bytes or a failure.
struct Answer {
  sh::ReplyBody body;

  static Answer json_text(std::string compact_json);
  template <class T>
  static Answer json(const T& value) {
    return json_text(json::to_compact(value));
  }
  static Answer nothing();
  static Answer bytes(std::vector<std::uint8_t> data);
  // Bytes that stay where they are: the shell copies them straight into the page's reply and
  // drops its reference; their owner must not change them while one is out.
  static Answer shared_bytes(std::shared_ptr<const std::vector<std::uint8_t>> data);
  static Answer failure(std::string text);
};

// The failure text of an error value: a text stays as it is, a CameraError reads as its
// display text.
inline std::string err(std::string text) { return text; }
std::string err(const brindlecast_core::error::CameraError& e);

// Where commands find the shared state and their thread pools.
class Host {
 public:
  virtual ~Host() = default;
  // The registered App, or null before setup registered it.
  virtual std::shared_ptr<App> app() const = 0;
  virtual sh::TaskPool& async_pool() const = 0;
  virtual sh::TaskPool& blocking_pool() const = 0;
  // The window shell, or null where there is none (router tests).
  virtual const sh::App* shell() const = 0;
  // Sends an event to every window; false without a shell or when the shell refused it.
  virtual bool emit_all(std::string_view event, std::string_view payload_json) const {
    const sh::App* s = shell();
    return s != nullptr && s->emit_all(event, payload_json);
  }
};

// The Host of the running application: the shell's state registry and pools.
class ShellHost final : public Host {
 public:
  explicit ShellHost(sh::App shell) : shell_(std::move(shell)) {}
  std::shared_ptr<App> app() const override;
  sh::TaskPool& async_pool() const override { return shell_.async_executor(); }
  sh::TaskPool& blocking_pool() const override { return shell_.blocking_pool(); }
  const sh::App* shell() const override { return &shell_; }

 private:
  sh::App shell_;
};

// A failed read of the shared state or an argument: ends the command with `text`.
class ArgError : public std::exception {
 public:
  explicit ArgError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// One request as a handler reads it. Reads throw ArgError.
class Call {
 public:
  Call(const Host& host, sh::Request& request) : host_(host), request_(request) {}

  const std::string& name() const { return request_.name; }
  std::string_view window() const { return request_.window; }
  const Host& host() const { return host_; }
  const sh::App* shell() const { return host_.shell(); }

  // The registered App; fails with the shell's state-not-registered text before setup ends.
  std::shared_ptr<App> app() const;

  // A required argument: missing, null or of the wrong type fails with the shell's
  // invalid-arguments text naming the key, the command and the reader's reason. Records are
  // read with their own JSON rules (unknown keys skipped).
  template <class T>
  T req(std::string_view key) {
    const json::Value* v = arg(key);
    if (v == nullptr) throw invalid(key, "missing required key");
    return read<T>(key, *v);
  }
  // An optional argument: missing or null reads as none.
  template <class T>
  std::optional<T> opt(std::string_view key) {
    const json::Value* v = arg(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  // A channel argument ({"__channel__": id}), bound to the calling view.
  sh::Channel channel(std::string_view key);
  // The raw request body wherever it is (a shared page buffer is read in place; the view is
  // valid while the request lives); fails with "expected raw body" when the page sent JSON.
  std::span<const std::uint8_t> raw_body() const;
  // A request header (names compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const { return request_.header(name); }

 private:
  const json::Value* arg(std::string_view key);
  ArgError invalid(std::string_view key, std::string_view reason) const;
  template <class T>
  T read(std::string_view key, const json::Value& v) {
    try {
      return json::read<T>(v, json::Unknown::Skip);
    } catch (const json::Error& e) {
      throw invalid(key, e.what());
    }
  }

  const Host& host_;
  sh::Request& request_;
  std::optional<json::Value> args_;
};

using Work = std::function<Answer()>;
using Handler = std::function<Work(Call&)>;

struct Command {
  std::string name;
  Runs runs = Runs::Sync;
  Handler handler;
};

class Table {
 public:
  // Names are 7 to 24 bytes; adding a name again replaces its entry.
  void add(std::string name, Runs runs, Handler handler);
  // The command of exactly this name; names shorter than 7 or longer than 24 bytes are never
  // looked up.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

inline constexpr std::size_t kMinNameBytes = 7;
inline constexpr std::size_t kMaxNameBytes = 24;

// Every command of the application, each family registered by its own file (commands/).
Table command_table();

// The largest request body each command can need (a rendered frame, a thumbnail JPEG); every
// other command takes JSON arguments within the shell's small default.
sh::BodyLimits command_body_limits();

// Handles one request: false (and the reply untouched) for an unknown name, else true. A sync
// command has answered when this returns; the others answer later from the pools.
bool dispatch(const Table& table, const Host& host, sh::Request& request);

}  // namespace brindlecast_lib::router
