/*
 * Splits a report's JSON into its name and its value as JSON text; malformed input comes back
 * whole under "<bad report>".
 */
#include "harness.h"

#include <nlohmann/json.hpp>

namespace shell_test {

std::pair<std::string, std::string> Harness::parse_report(const std::string& json) {
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string())
    return {"<bad report>", json};
  return {v["name"].get<std::string>(), v.contains("value") ? v["value"].dump() : "null"};
}

}  // namespace shell_test
