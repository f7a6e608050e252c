/*
 * Installs, replaces, removes and reports extensions, which are executables inside the app's
 * bundle that run as processes of their own. Submitted requests run one by one on a serial worker
 * queue: each is checked, put to the scripted policy and then carried out, refused, deferred to a
 * restart or parked until approve() is called. Answers reach the delegate on the request's own
 * queue. A record file per extension holds the process id and start time, so a later manager using
 * the same folder can find an extension that outlived its app. Timed looks on the worker restart
 * kept extensions that ended.
 */
#include "mediaio/system_extension.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/os_error.h"
#include "dispatch/clock.h"
#include "mediaio/service.h"

extern char** environ;

namespace brindlecast_platform::mediaio {

// The queue given here is where the delegate is called, not where the work is done.
std::shared_ptr<ExtensionRequest> ExtensionRequest::activation(
    std::string identifier, std::shared_ptr<dispatch::Queue> queue) {
  return std::shared_ptr<ExtensionRequest>(
      new ExtensionRequest(RequestKind::activation, std::move(identifier), std::move(queue)));
}
std::shared_ptr<ExtensionRequest> ExtensionRequest::deactivation(
    std::string identifier, std::shared_ptr<dispatch::Queue> queue) {
  return std::shared_ptr<ExtensionRequest>(
      new ExtensionRequest(RequestKind::deactivation, std::move(identifier), std::move(queue)));
}
std::shared_ptr<ExtensionRequest> ExtensionRequest::properties(
    std::string identifier, std::shared_ptr<dispatch::Queue> queue) {
  return std::shared_ptr<ExtensionRequest>(
      new ExtensionRequest(RequestKind::properties, std::move(identifier), std::move(queue)));
}

void ScriptedPolicy::push(PolicyStep step) {
  std::lock_guard lk(m_);
  steps_.push_back(std::move(step));
}

// With no steps left it answers a default PolicyStep, the same one handle() uses when no policy is
// set.
PolicyStep ScriptedPolicy::next() {
  std::lock_guard lk(m_);
  if (steps_.empty()) return PolicyStep{};
  PolicyStep s = std::move(steps_.front());
  steps_.pop_front();
  return s;
}

namespace {

// An identifier names files, so it may hold only these characters and may not start with a dot.
bool valid_identifier(const std::string& id) {
  // The length limit leaves room for the suffixes: 200 characters plus ".extension" and ".tmp"
  // make 214, under the usual limit of 255 for a file name. With no slash allowed, the name cannot
  // lead out of its folder.
  if (id.empty() || id[0] == '.' || id.size() > 200) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ProcStat {
  char state = '?';
  unsigned long long start = 0;
};

// Reads the state and start time of a process from /proc; empty when the process does not exist or
// the line cannot be parsed.
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces and parentheses, so counting
  // fields is reliable only after the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat st;
  std::string field;
  rest >> st.state;
  // The state is field 3. Skipping 18 more passes fields 4 to 21, so the next read gets field 22,
  // the start time in clock ticks since boot.
  for (int i = 0; i < 18 && rest >> field; ++i) {
  }
  if (!(rest >> st.start)) return std::nullopt;
  return st;
}

// The process id alone is not enough, since the system reuses ids; together with the start time it
// names one process.
struct Record {
  pid_t pid = 0;
  unsigned long long start = 0;
};

}  // namespace

struct ExtensionManager::Impl : std::enable_shared_from_this<ExtensionManager::Impl> {
  ManagerSettings settings;
  // Being serial, it keeps two requests, or a request and a timed look, from starting or stopping
  // extensions at the same time.
  std::shared_ptr<dispatch::Queue> worker = dispatch::Queue::serial("mediaio.sysext");
  // Guards policy, awaiting and uninstalling, which callers' threads and the worker both use.
  std::mutex m;
  std::shared_ptr<ScriptedPolicy> policy;
  // Requests parked until approve(), one per identifier; a newer one takes the place of an older
  // one.
  std::map<std::string, std::shared_ptr<ExtensionRequest>> awaiting;
  // Extensions whose deactivation completes after a restart: they keep running until then and
  // are reported as being uninstalled.
  std::set<std::string> uninstalling;
  // Extensions kept running (touched only on the worker queue).
  std::set<std::string> kept;

  std::string record_path(const std::string& id) const {
    return settings.state_dir + "/" + id + ".extension";
  }

  std::optional<Record> read_record(const std::string& id) const {
    std::ifstream in(record_path(id));
    Record r;
    // A process id of zero or below must not get through: kill() would take it as a process group
    // or as every process it may signal.
    if (!(in >> r.pid >> r.start) || r.pid <= 0) return std::nullopt;
    return r;
  }

  // True while the recorded process runs; a process that ended is reaped if it was our child.
  // A zombie main thread alone does not mean the process has ended: its other threads may still
  // be finishing, and until they have, our child cannot be reaped and still counts as running.
  static bool alive(const Record& r) {
    auto st = proc_stat(r.pid);
    // A different start time means the id now belongs to another process, which must be neither
    // signalled nor taken for the extension.
    if (!st || st->start != r.start) return false;
    if (st->state == 'Z' || st->state == 'X') {
      // If waitpid() returns the id, the child has just been reaped; if it returns -1, the process
      // is not our child. Both count as ended.
      return waitpid(r.pid, nullptr, WNOHANG) == 0;  // 0: our child, not reapable yet
    }
    return true;
  }

  std::optional<Record> running(const std::string& id) const {
    auto r = read_record(id);
    if (r && alive(*r)) return r;
    return std::nullopt;
  }

  // Polls, because the process may have been started by an earlier app and so not be a child that
  // can be waited for. False means it still ran at the deadline.
  bool wait_gone(const Record& r, std::chrono::milliseconds limit) {
    const std::uint64_t deadline = dispatch::deadline_after(limit);
    while (alive(r)) {
      if (dispatch::now_ns() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the process's end
    }
    return true;
  }

  // Asks first and forces after stop_timeout. It blocks the worker meanwhile, for up to about two
  // seconds more once SIGKILL is sent.
  void stop(const Record& r) {
    kill(r.pid, SIGTERM);
    if (!wait_gone(r, settings.stop_timeout)) {
      kill(r.pid, SIGKILL);
      wait_gone(r, std::chrono::milliseconds(2000));
    }
  }

  // Starts the executable in a session of its own; answers the error text on failure.
  std::string start(const std::string& exe, const std::string& id) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    // A spawned process inherits blocked and ignored signals. With an empty mask and default
    // actions, the SIGTERM from stop() works whatever the app had set up.
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only with their flags. The new session detaches the
    // extension from the app's terminal and process group.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The extension outlives the app: it gets none of the app's descriptors, whatever opened
    // them without close-on-exec, and no standard input or output of the app's (a pipe the app's
    // output goes to would stay open for the extension's whole life). Its messages go to the
    // system log; standard error stays for what the runtime itself reports.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the text is made from err and not from
    // errno.
    const int err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return "cannot start " + exe + ": " + brindlecast_base::os_error_text(err);
    auto st = proc_stat(pid);
    const std::string path = record_path(id);
    // Written aside and then renamed, so running_pid() and activated(), which read on the caller's
    // thread, find either the old record or the whole new one.
    const std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << pid << ' ' << (st ? st->start : 0ull) << '\n';
      if (!out) return "cannot write " + tmp;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return "cannot write " + path;
    return {};
  }

  // Runs f on the request's queue. The delegate is looked up only then; without one the answer is
  // dropped. The captured pointer keeps the request alive until that point.
  template <class F>
  static void answer(const std::shared_ptr<ExtensionRequest>& r, F f) {
    r->queue()->async([r, f] {
      if (r->delegate) f(*r->delegate, r);
    });
  }

  static void fail(const std::shared_ptr<ExtensionRequest>& r, std::int64_t code,
                   std::string text) {
    ExtensionError e{code, std::move(text)};
    answer(r, [e](ExtensionRequestDelegate& d, const std::shared_ptr<ExtensionRequest>& req) {
      d.failed(req, e);
    });
  }

  static void finish(const std::shared_ptr<ExtensionRequest>& r, RequestResult res) {
    answer(r, [res](ExtensionRequestDelegate& d, const std::shared_ptr<ExtensionRequest>& req) {
      d.finished(req, res);
    });
  }

  // Only builds the description; whether the executable exists is for the caller to check.
  ExtensionProperties props(const std::string& id) const {
    ExtensionProperties p;
    p.identifier = id;
    p.path = executable_path(bundle_path(settings.app_root, id), id);
    return p;
  }

  // Does the work of an activation or deactivation once the policy or approve() has let it
  // through. Runs on the worker.
  void carry_out(const std::shared_ptr<ExtensionRequest>& r) {
    const std::string& id = r->identifier();
    if (r->kind() == RequestKind::activation) {
      ExtensionProperties ext = props(id);
      struct stat st {};
      // Checked before anything is stopped, so a missing executable leaves a running extension
      // untouched.
      if (stat(ext.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          access(ext.path.c_str(), X_OK) != 0) {
        return fail(r, extension_error::kExtensionNotFound, "extension not found at " + ext.path);
      }
      if (auto old = running(id)) {
        ExtensionProperties existing = ext;
        existing.enabled = true;
        ReplacementAction action = ReplacementAction::replace;
        // The worker waits here for the delegate's decision, so the request's queue must not be
        // blocked on the worker at that moment. Without a delegate the old process is replaced.
        r->queue()->sync([&] {
          if (r->delegate) action = r->delegate->replacing(r, existing, ext);
        });
        if (action == ReplacementAction::cancel)
          return fail(r, extension_error::kRequestCanceled, "request canceled");
        stop(*old);
      }
      const std::string err = start(ext.path, id);
      if (!err.empty()) return fail(r, extension_error::kUnknown, err);
      // A new activation cancels an uninstall that was waiting for a restart.
      set_uninstalling(id, false);
      keep(id);
      return finish(r, RequestResult::completed);
    }
    // The record alone makes an extension installed: one whose process has already ended can still
    // be deactivated.
    auto rec = read_record(id);
    if (!rec) return fail(r, extension_error::kExtensionNotFound, "extension not installed: " + id);
    // A look already scheduled finds the identifier gone and does not schedule another.
    kept.erase(id);
    if (alive(*rec)) stop(*rec);
    unlink(record_path(id).c_str());
    set_uninstalling(id, false);
    finish(r, RequestResult::completed);
  }

  bool is_uninstalling(const std::string& id) {
    std::lock_guard lk(m);
    return uninstalling.count(id) > 0;
  }

  // Watches `id` from now on (on the worker queue).
  void keep(const std::string& id) {
    // An interval of zero or less turns the watching off. A failed insert means the extension is
    // already watched, and a second chain of looks must not be started.
    if (settings.keep_alive.count() <= 0 || !kept.insert(id).second) return;
    look_after(id);
  }

  // One look at a kept extension, then the next one is scheduled; a deactivated one (no record)
  // is no longer kept. A queue that goes away drops the look that is not due yet.
  void look_after(const std::string& id) {
    // Held weakly, so a look that is still pending does not keep Impl alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    worker->after(settings.keep_alive, [weak, id] {
      auto self = weak.lock();
      if (!self || self->kept.count(id) == 0) return;
      auto rec = self->read_record(id);
      if (!rec) {
        self->kept.erase(id);
        return;
      }
      // An extension that is being uninstalled may run on, but once it ends it is not brought
      // back.
      if (!alive(*rec) && !self->is_uninstalling(id)) {
        const ExtensionProperties p = self->props(id);
        // The result is ignored because the next look tries again. With an interval of 1000 ms, a
        // failed start is repeated about a second later.
        if (access(p.path.c_str(), X_OK) == 0) (void)self->start(p.path, id);
      }
      self->look_after(id);
    });
  }

  void set_uninstalling(const std::string& id, bool on) {
    std::lock_guard lk(m);
    if (on) {
      uninstalling.insert(id);
    } else {
      uninstalling.erase(id);
    }
  }

  // Entry point of each submitted request, on the worker. The identifier is checked first, because
  // every path below is built from it.
  void handle(const std::shared_ptr<ExtensionRequest>& r) {
    const std::string& id = r->identifier();
    if (!valid_identifier(id))
      return fail(r, extension_error::kUnknown, "invalid extension identifier");
    if (settings.state_dir.empty())
      return fail(r, extension_error::kUnknown, "no folder for extension records");
    if (mkdir(settings.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(r, extension_error::kUnknown, "cannot create " + settings.state_dir);
    }
    if (r->kind() == RequestKind::properties) {
      std::vector<ExtensionProperties> found;
      {
        std::lock_guard lk(m);
        // Only a waiting activation is reported as awaiting approval. If an older copy is running
        // at the same time, the answer holds two entries for the identifier.
        if (awaiting.count(id) > 0 && awaiting[id]->kind() == RequestKind::activation) {
          ExtensionProperties p = props(id);
          p.awaiting_user_approval = true;
          found.push_back(p);
        }
      }
      if (running(id)) {
        // Asking for properties also starts the watching, which is how an extension started by an
        // earlier manager comes to be looked after by this one.
        keep(id);
        ExtensionProperties p = props(id);
        p.enabled = true;
        std::lock_guard lk(m);
        p.uninstalling = uninstalling.count(id) > 0;
        found.push_back(p);
      }
      answer(r, [found](ExtensionRequestDelegate& d, const std::shared_ptr<ExtensionRequest>& req) {
        d.found_properties(req, found);
      });
      return;
    }
    std::shared_ptr<ScriptedPolicy> p;
    {
      std::lock_guard lk(m);
      p = policy;
    }
    // Each activation or deactivation uses up one step; properties requests have returned before
    // this and use none.
    const PolicyStep step = p ? p->next() : PolicyStep{};
    switch (step.kind) {
      case PolicyStep::Kind::fail:
        return fail(r, step.error.code, step.error.description);
      case PolicyStep::Kind::reboot:
        // Nothing is started or stopped. Only a deactivation leaves a mark, which later properties
        // requests report.
        if (r->kind() == RequestKind::deactivation) set_uninstalling(id, true);
        return finish(r, RequestResult::will_complete_after_reboot);
      case PolicyStep::Kind::needs_approval: {
        {
          std::lock_guard lk(m);
          // The delegate hears only that approval is needed; the final answer comes after
          // approve() has queued carry_out().
          awaiting[id] = r;
        }
        answer(r, [](ExtensionRequestDelegate& d, const std::shared_ptr<ExtensionRequest>& req) {
          d.needs_user_approval(req);
        });
        return;
      }
      case PolicyStep::Kind::proceed:
        return carry_out(r);
    }
  }
};

ExtensionManager::ExtensionManager(ManagerSettings settings) : impl_(std::make_shared<Impl>()) {
  // The fallback can be empty too, in which case handle() fails each request with a valid
  // identifier.
  if (settings.state_dir.empty()) settings.state_dir = default_service_dir();
  impl_->settings = std::move(settings);
}

ExtensionManager::~ExtensionManager() {
  // The queue is serial, so this empty task runs only after everything queued before it.
  impl_->worker->sync([] {});  // requests already submitted are answered
}

// The task holds its own reference to Impl, so the request does not depend on the manager object.
void ExtensionManager::submit(std::shared_ptr<ExtensionRequest> request) {
  auto impl = impl_;
  impl->worker->async([impl, request] { impl->handle(request); });
}

void ExtensionManager::set_policy(std::shared_ptr<ScriptedPolicy> policy) {
  std::lock_guard lk(impl_->m);
  impl_->policy = std::move(policy);
}

// False when nothing waits under this identifier. The entry is removed under the lock, so a second
// call cannot carry out the same request again.
bool ExtensionManager::approve(const std::string& identifier) {
  std::shared_ptr<ExtensionRequest> r;
  {
    std::lock_guard lk(impl_->m);
    auto it = impl_->awaiting.find(identifier);
    if (it == impl_->awaiting.end()) return false;
    r = it->second;
    impl_->awaiting.erase(it);
  }
  auto impl = impl_;
  // Goes straight to carry_out(), so approval uses up no further policy step.
  impl->worker->async([impl, r] { impl->carry_out(r); });
  return true;
}

std::string ExtensionManager::bundle_path(const std::string& app_root,
                                          const std::string& identifier) {
  return app_root + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
}

// For the bundle "/app/x.systemextension" and the identifier "x" this gives
// "/app/x.systemextension/Contents/MacOS/x".
std::string ExtensionManager::executable_path(const std::string& bundle,
                                              const std::string& identifier) {
  return bundle + "/Contents/MacOS/" + identifier;
}

// Reads the record on the caller's thread without waiting for the worker, so requests still queued
// are not reflected.
std::optional<pid_t> ExtensionManager::running_pid(const std::string& identifier) {
  if (!valid_identifier(identifier)) return std::nullopt;
  auto r = impl_->running(identifier);
  if (!r) return std::nullopt;
  return r->pid;
}

// True as long as a record exists, even if the process has ended; running_pid() tells whether it
// runs.
bool ExtensionManager::activated(const std::string& identifier) {
  return valid_identifier(identifier) && impl_->read_record(identifier).has_value();
}

}  // namespace brindlecast_platform::mediaio
