/*
 * Routes a page's named command to its handler and turns the outcome into a reply. dispatch()
 * finds the Command, read_args() lets the handler read its inputs through a Call and return a
 * Work, and run_work() executes that and answers. Reading and working are separate steps so that
 * they can run on different threads. Exceptions from either step become failure replies, and an
 * empty Work tells dispatch() that the reply has already been given.
 */
#include "lib/router.h"

#include "lib/app_state.h"

namespace brindlecast_lib::router {

// The text is passed on unchecked, so the caller must supply valid JSON.
Answer Answer::json_text(std::string compact_json) {
  return {sh::ReplyBody{sh::ReplyBody::Kind::Json, std::move(compact_json), {}, {}}};
}
Answer Answer::nothing() { return json_text("null"); }
Answer Answer::bytes(std::vector<std::uint8_t> data) {
  return {sh::ReplyBody{sh::ReplyBody::Kind::Bytes, {}, std::move(data), {}}};
}
Answer Answer::shared_bytes(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  return {sh::ReplyBody{sh::ReplyBody::Kind::Bytes, {}, {}, std::move(data)}};
}
Answer Answer::failure(std::string text) {
  return {sh::ReplyBody{sh::ReplyBody::Kind::Failure, std::move(text), {}, {}}};
}

std::string err(const brindlecast_core::error::CameraError& e) { return e.message(); }

std::shared_ptr<App> ShellHost::app() const { return shell_.state<App>(); }

// Throws instead of returning null, so handlers can use the result without testing it.
std::shared_ptr<App> Call::app() const {
  auto app = host_.app();
  if (!app) throw ArgError(sh::state_not_registered_text("App"));
  return app;
}

ArgError Call::invalid(std::string_view key, std::string_view reason) const {
  return ArgError(sh::invalid_args_text(request_.name, key, reason));
}

// Parses the body on the first read and keeps it in args_, so a command that reads no arguments
// never fails on malformed ones. The returned pointer refers into args_ and is valid only while
// this Call lives.
const json::Value* Call::arg(std::string_view key) {
  if (!args_) {
    if (request_.is_raw()) {
      args_ = json::Value::object();  // a raw body carries no named arguments
    } else {
      try {
        args_ = json::parse(request_.json);
      } catch (const json::Error& e) {
        throw invalid(key, std::string("the arguments are not valid JSON: ") + e.what());
      }
    }
  }
  if (!args_->is_object()) throw invalid(key, "the arguments are not a JSON object");
  const json::Object& object = args_->as_object();
  // One repeated key fails the read of any argument: {"id":1,"id":2} is refused even when "name"
  // is asked for.
  if (object.duplicate) throw invalid(key, "duplicate key " + json::quote(*object.duplicate));
  for (const json::Member& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

sh::Channel Call::channel(std::string_view key) {
  const json::Value* v = arg(key);
  if (v == nullptr) throw invalid(key, "missing required key");
  if (v->is_object()) {
    const json::Object& o = v->as_object();
    // Exactly one member with a non-negative integer is accepted: {"__channel__":7} passes, while
    // -1 or an extra key is refused. The sign is checked before the unsigned conversion.
    if (!o.duplicate && o.members.size() == 1 && o.members[0].key == sh::kChannelKey &&
        o.members[0].value.is_integer() && !o.members[0].value.as_integer().negative)
      return request_.channel(o.members[0].value.as_integer().as_unsigned());
  }
  throw invalid(key, "expected a channel");
}

std::span<const std::uint8_t> Call::raw_body() const {
  if (!request_.is_raw()) throw ArgError("expected raw body");
  return request_.raw_body();
}

void Table::add(std::string name, Runs runs, Handler handler) {
  // The key needs its own copy because name is moved into the Command in the same call.
  std::string key = name;
  // Map entries do not move, so pointers from find() survive later additions; adding the same name
  // overwrites the Command they point to.
  commands_.insert_or_assign(std::move(key), Command{std::move(name), runs, std::move(handler)});
}

const Command* Table::find(std::string_view name) const {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return nullptr;
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order, not in order of registration.
std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

namespace {

// Reads the arguments; the work, or none when the command has already failed.
Work read_args(const Command& command, const Host& host, sh::Request& request) {
  try {
    // The Call ends with this block, so the returned Work must own or share what it uses and must
    // not refer to the Call. A handler that succeeds must return a non-empty Work, or no reply is
    // sent.
    Call call(host, request);
    return command.handler(call);
  } catch (const std::exception& e) {
    request.reply.fail(e.what());
  } catch (...) {
    request.reply.fail("command " + request.name + " failed");
  }
  return {};
}

// Pass as_task for blocking-pool work only; it selects the shell's task-failure wording over the
// plain exception text.
void run_work(const Work& work, const sh::Request& request, bool as_task) {
  try {
    request.reply.answer(work().body);
  } catch (const std::exception& e) {
    request.reply.fail(as_task ? sh::task_failed_text(e.what()) : std::string(e.what()));
  } catch (...) {
    request.reply.fail(as_task ? sh::task_failed_text("the task ended with an unknown exception")
                               : "command " + request.name + " failed");
  }
}

}  // namespace

bool dispatch(const Table& table, const Host& host, sh::Request& request) {
  const Command* command = table.find(request.name);
  if (command == nullptr) return false;
  switch (command->runs) {
    case Runs::Sync: {
      if (Work work = read_args(*command, host, request)) run_work(work, request, false);
      break;
    }
    case Runs::Async:
    case Runs::Pool: {
      // The tasks may run after dispatch() has returned, so they share a copy of the request. The
      // host is captured by reference and must outlive them.
      auto shared = std::make_shared<sh::Request>(request);
      const Runs runs = command->runs;
      // The table outlives every request: it is built once and kept for the process.
      try {
        host.async_pool().spawn([command, &host, shared, runs] {
          Work work = read_args(*command, host, *shared);
          if (!work) return;
          if (runs == Runs::Async) {
            run_work(work, *shared, false);
            return;
          }
          try {
            // Caught separately because this runs inside the first task, where the outer catch no
            // longer applies.
            host.blocking_pool().spawn(
                [work = std::move(work), shared] { run_work(work, *shared, true); });
          } catch (const std::exception& e) {
            shared->reply.fail(sh::task_failed_text(e.what()));
          }
        });
      } catch (const std::exception& e) {
        request.reply.fail(sh::task_failed_text(e.what()));
      }
      break;
    }
  }
  // True even when the command failed: the name was known and the failure goes through the reply.
  return true;
}

}  // namespace brindlecast_lib::router
