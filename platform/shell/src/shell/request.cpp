#include "shell/request.h"

#include <strings.h>

namespace brindlecast_platform::shell {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  }
  return std::nullopt;
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string state_not_registered_text(std::string_view type_name) {
  return "state not managed for field `" + std::string(type_name) +
         "`: register it with the app before it is used";
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string task_failed_text(std::string_view reason) {
  return "task failed: " + std::string(reason);
}

}  // namespace brindlecast_platform::shell
