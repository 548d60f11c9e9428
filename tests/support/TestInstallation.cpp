#include "tests/support/TestInstallation.h"

#include <filesystem>

#include "tests/support/TestSupport.h"

// Builds a directory tree the copied service executable can run from, writes its configuration
// from `db` and `moreIni`, and returns the executable's path.
std::string LayOutInstallation(const std::string& root, const tagDbSettings& db, const std::string& moreIni) {
  MakeDirs(root + "/bin");
  MakeDirs(root + "/logs");
  MakeDirs(root + "/webroot/task");
  std::string exe = root + "/bin/VovodeRoza";
  std::filesystem::copy_file(RequiredEnv("VR_BINARY_DIR") + "/app/VovodeRoza", exe,
                             std::filesystem::copy_options::overwrite_existing);
  WriteFileText(root + "/webroot/task/exception_log.php", "<?php echo \"+OK\";\n");
  // `moreIni` goes after the MySQL keys and right before the [PHP] header, so it must end with CR
  // LF for that header to begin its own line.
  WriteFileText(root + "/bin/Service.ini", "[MySQL]\r\nHOST=" + db.host + "\r\nPORT=" + std::to_string(db.port) +
                                               "\r\nUSER=" + db.user + "\r\nPASSWORD=" + db.password +
                                               "\r\nDBNAME=" + db.database + "\r\n" + moreIni +
                                               "[PHP]\r\nPhpCmd=/usr/bin/php\r\n");
  // It holds the database password: not for every user (the service warns).
  std::filesystem::permissions(root + "/bin/Service.ini", std::filesystem::perms(0640));
  return exe;
}
