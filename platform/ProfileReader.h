#pragma once
// Reading of INI ("private profile") files with the rules the Windows profile
// API applies: "[section]" headers and "key=value" lines, section and key
// names compared without regard to case, values trimmed and stripped of one
// pair of enclosing quotes, a missing file, section or key reading as the
// default. The first matching section and key in the file win. Lines whose
// first non-blank character is ';' are comments. The file is never written.
// Only a regular file of at most 1 MiB is read (platform/ConfigFile.h);
// anything else reads as a missing file.

#include <istream>
#include <optional>
#include <string>

// Text values are cut to this many bytes, as the profile API's buffer would.
inline constexpr size_t kProfileTextLimit = 4095;

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& fileName);

// The integer at the start of the value (optional sign, then decimal digits;
// 0 when the value does not begin with one); `defaultValue` when the key is
// missing.
long long GetPrivateProfileInt(const std::string& section, const std::string& key,
                               long long defaultValue, const std::string& fileName);

// The value of `key` in `section` of the profile text read from `in`, as
// read above but not cut; none when the section or key is missing.
std::optional<std::string> FindProfileValue(const std::string& section, const std::string& key, std::istream& in);
