// Finding the name under which this executable is installed: the search of
// the installed services by their registered image path.
#include <gtest/gtest.h>

#include "app/MyService.h"
#include "platform/ServiceManager.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestLogFolder.h"

namespace {

// Every case passes this path; the registered image paths are this path, variants of it, or an
// unrelated path.
const std::string kModulePath = "/opt/rado/bin/VovodeRoza";

struct tagInstalled {
  const char* name;
  const char* displayName;
  std::string imagePath;
};

}  // namespace

// Only a registered image path that equals kModulePath apart from letter case should rename the
// service; quotes, appended options or one extra character leave every name as it was.
TEST(FindInstalledName, TheServiceWhoseImagePathIsThisExecutableNamesTheService) {
  struct Case {
    const char* what;
    std::vector<tagInstalled> installed;
    const char* found;  // null: none, the compiled-in names stay
    const char* foundDisplayName;
  } cases[] = {
      {"the same path", {{"Other", "Other One", "/opt/elsewhere/VovodeRoza"}, {"Svc2", "Svc Two", kModulePath}},
       "Svc2", "Svc Two"},
      {"the path in other letter case", {{"Svc3", "Svc Three", "/OPT/Rado/BIN/vovoderoza"}}, "Svc3", "Svc Three"},
      {"a quoted path", {{"Quoted", "Quoted", "\"" + kModulePath + "\""}}, nullptr, nullptr},
      {"a path with options", {{"WithOption", "WithOption", kModulePath + " \"/SN:WithOption\""}}, nullptr, nullptr},
      {"a longer path", {{"Longer", "Longer", kModulePath + "2"}}, nullptr, nullptr},
      {"no service at all", {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Both are built inside the loop, so each case gets a sandbox and a log folder of its own.
    CServiceSandbox sandbox;
    CTestLogFolder log;
    std::unique_ptr<CServiceManager> manager;
    ASSERT_EQ(CServiceManager::Open(SC_MANAGER_ALL_ACCESS, manager), 0);
    for (const tagInstalled& s : c.installed) {
      tagServiceConfig config;
      config.serviceName = s.name;
      config.displayName = s.displayName;
      config.imagePath = s.imagePath;
      std::unique_ptr<CServiceHandle> handle;
      ASSERT_EQ(manager->CreateService(config, SERVICE_ALL_ACCESS, handle), 0) << c.what;
    }

    CMyService service;
    // "Tessel_Task" matches the names the CMyService constructor sets, so a case without a match
    // expects it in all four names.
    std::string appName = "Tessel_Task";
    bool found = FindInstalledName(service, kModulePath, appName);
    EXPECT_EQ(found, c.found != nullptr) << c.what;
    EXPECT_EQ(appName, c.found != nullptr ? c.found : "Tessel_Task") << c.what;
    EXPECT_EQ(service.serviceName, c.found != nullptr ? c.found : "Tessel_Task") << c.what;
    EXPECT_EQ(service.displayName, c.found != nullptr ? c.foundDisplayName : "Tessel_Task") << c.what;
    // The event source follows the display name, not the service name, just as FindInstalledName's
    // take lambda assigns it.
    EXPECT_EQ(service.eventLog.sourceName, c.found != nullptr ? c.foundDisplayName : "Tessel_Task") << c.what;
    // Not finding one is no failure: nothing is logged.
    EXPECT_TRUE(log.Log().empty()) << c.what;
  }
}
