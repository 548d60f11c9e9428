#pragma once
// Whether a script path received by "EXEC_HTTP_TASK" may be run. The worker
// runs the PHP interpreter on the web root directly followed by the path, in
// a command line where the path stands between double quotes, so the path
// must name a regular file below the web root and must not be able to end
// the quoted text or reach outside the root. Only PHP scripts run: a name
// that does not end in ".php" (any case) would make the interpreter run
// whatever PHP code an uploaded image or text file holds, or copy the whole
// file into the output.

#include <string>
#include <string_view>

enum class ScriptPathVerdict {
  Accepted,
  BadCharacter,     // a quote (' or "), a control character or NUL
  NotRooted,        // does not begin with "/": it would name a sibling of the web root
  ParentStep,       // contains ".."
  NotPhpScript,     // the path, or the file it resolves to, does not end in ".php"
  NoSuchFile,       // no regular file there, or it resolves (through links) outside the web root
};

// Checks `path` (bytes as received) against `webRoot` (no trailing "/").
ScriptPathVerdict CheckScriptPath(const std::string& webRoot, std::string_view path);
