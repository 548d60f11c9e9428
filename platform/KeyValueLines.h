#pragma once
// The small "Name=value" line files of the service manager (service records,
// status files): one item per line, the name before the first "=", lines
// without one skipped.

#include <functional>
#include <string_view>

void ForEachKeyValueLine(std::string_view text,
                         const std::function<void(std::string_view name, std::string_view value)>& visit);
