#include "selftest/selftest.h"

#include <cstdio>

namespace brindlecast_lib::selftest {

namespace {
int not_built(const char* name) {
  std::fprintf(stderr, "brindlecast: the %s self-test is not built yet\n", name);
  return 1;
}
}  // namespace

int run_ruru(int, char**) { return not_built("virtual camera"); }
int run_segment(std::uint64_t) { return not_built("segmentation"); }
int run(std::optional<std::string>) { return not_built("capture"); }

}  // namespace brindlecast_lib::selftest
