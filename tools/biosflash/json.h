// The tool's --json output: one document per run, built with nlohmann's JSON
// library. Objects keep the order in which their keys were first set, so the
// document reads like the human output.
#pragma once

#include <nlohmann/json.hpp>

namespace biosflash {

using Json = nlohmann::ordered_json;

} // namespace biosflash
