#pragma once
// A process whose parent has already ended, as a model server is once its application has been
// killed: a shell starts `sleep` in the background and exits at once.

#include <sys/types.h>

#include <cstdio>

namespace brindlecast_core::testing {

struct Orphan {
  pid_t pid = 0;     // the sleeping process
  pid_t parent = 0;  // the shell that started it, gone by now
};

inline Orphan start_orphan() {
  Orphan o;
  FILE* p = ::popen("sh -c 'sleep 60 >/dev/null 2>&1 & echo $! $$'", "r");
  if (!p) return o;
  long pid = 0, parent = 0;
  if (std::fscanf(p, "%ld %ld", &pid, &parent) == 2) {
    o.pid = static_cast<pid_t>(pid);
    o.parent = static_cast<pid_t>(parent);
  }
  ::pclose(p);
  return o;
}

}  // namespace brindlecast_core::testing
