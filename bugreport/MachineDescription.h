#pragma once
// The short description of the machine that goes with every bug report:
// the processor architecture and the operating system's name, as a JSON
// object written by jsoncpp's StyledWriter.

#include <string>
#include <string_view>

// The architecture name for a machine name as uname reports it: x86_64 "x64",
// i386 to i686 "x86", arm... and aarch64 "ARM", ia64 "Intel Itanium-based",
// anything else "Unknown architecture".
std::string ArchitectureName(std::string_view machine);

// The architecture of the machine the service runs on (uname).
std::string MachineArchitecture();

// PRETTY_NAME of an os-release file (shell-style assignments, the value
// possibly quoted); empty when the file or the key cannot be read.
std::string ReadOsPrettyName(const std::string& osReleasePath = "/etc/os-release");

// {"bit": architecture, "os": system name} as StyledWriter writes it: members
// in key order, three-space indent, " : ", a final newline.
std::string MachineDescriptionJson(const std::string& bit, const std::string& os);
