// `--check-config` run as root tries the files the start reads as the
// service's user would; here as `nobody`, which every Debian host has.

#include "app/detail/ServiceUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/runtime/JsonConfig.h"
#include "tests/support/ConfigFile.h"

namespace {

namespace fs = std::filesystem;

// Two files of one mode differ in owner alone, so the verdict must come from trying them as
// `nobody`: root's own access would pass for both. A third path that does not exist must raise
// nothing here.
TEST(ServiceUser, FilesTheUserCannotReadAreFaultsOfTheirKeys) {
  const passwd* nobody = ::getpwnam("nobody");
  // Root is needed to give a file away with chown and to act as another user. The entry from
  // getpwnam may sit in static storage that a later lookup overwrites, so it is used before
  // CheckAsServiceUser runs.
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root and the user nobody";
  }
  const fs::path dir =
      fs::temp_directory_path() / ("pylo-service-user-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Others get search permission and nothing more: `nobody` can reach a file by its path, so a
  // refusal comes from the file's own mode and not from the folder.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  const std::string rootsOnly = (dir / "roots").string();
  const std::string theUsers = (dir / "users").string();
  for (const std::string& path : {rootsOnly, theUsers}) {
    std::ofstream(path) << "authorization: Bearer x\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_EQ(::chown(theUsers.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  Testing::ConfigFile file("{}");
  // kCollect keeps faults in the config object instead of ending the process, so the test can
  // compare the list.
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  const ComponentFile files[] = {{"/forward/headersFile", rootsOnly},
                                 {"/forward/certificate", theUsers},
                                 {"/forward/clientKey", (dir / "absent").string()}};
  CheckAsServiceUser(config, files, {}, "nobody");
  // The absent file is the start's own fault, not named twice.
  EXPECT_EQ(config.Faults(),
            std::vector<std::string>{"Key `/forward/headersFile`: the service's user `nobody` "
                                     "cannot read `" +
                                     rootsOnly + "`: Permission denied."});
  EXPECT_EQ(config.Warnings(), std::vector<std::string>{});
  fs::remove_all(dir);
}

// A folder of mode 0555 root writes in, the service's user not: a capture
// folder the start would end on at its first file. A missing one is made
// and removed as the user, in a folder the user may write or not.
TEST(ServiceUser, FoldersTheUserCannotWriteInAreFaultsOfTheirKeys) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root and the user nobody";
  }
  const fs::path dir =
      fs::temp_directory_path() / ("pylo-service-folders-" + std::to_string(::getpid()));
  const fs::path readOnly = dir / "read-only";
  const fs::path theUsers = dir / "users";
  fs::create_directories(readOnly);
  fs::create_directories(theUsers);
  // `nobody` may pass through this folder but not write in it, so `dir / "new"` cannot be made
  // while `users` stays reachable.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  ASSERT_EQ(::chown(theUsers.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  Testing::ConfigFile file("{}");
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  // In order: refused by its mode, writable, absent in a writable parent, absent in a parent that
  // refuses. The first and the last are the two faults expected, in this order.
  const ServiceFolder folders[] = {{"/spanCapture/directory", readOnly.string(), true},
                                   {"/fileLog/directory", theUsers.string(), false},
                                   {"/spanCapture/directory", (theUsers / "new").string(), true},
                                   {"/spanCapture/directory", (dir / "new").string(), true}};
  CheckAsServiceUser(config, {}, folders, "nobody");
  const std::string cannot = "`: the service's user `nobody` cannot write in `";
  EXPECT_EQ(config.Faults(),
            (std::vector<std::string>{"Key `/spanCapture/directory" + cannot + readOnly.string() +
                                          "`: Permission denied.",
                                      "Key `/spanCapture/directory" + cannot +
                                          (dir / "new").string() + "`: Permission denied."}));
  EXPECT_EQ(config.Warnings(), std::vector<std::string>{});
  // Nothing is left behind.
  EXPECT_TRUE(fs::is_empty(readOnly));
  EXPECT_TRUE(fs::is_empty(theUsers));
  EXPECT_FALSE(fs::exists(dir / "new"));
  fs::remove_all(dir);
}

// Needs no root, since there is nobody to switch to: the outcome is one warning and no fault.
TEST(ServiceUser, WithoutTheUserItIsNotKnown) {
  Testing::ConfigFile file("{}");
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  const ComponentFile files[] = {{"/forward/headersFile", "/etc/hostname"}};
  CheckAsServiceUser(config, files, {}, "no-such-user-here");
  EXPECT_EQ(config.Faults(), std::vector<std::string>{});
  // Fatal on failure, because the next check indexes the first warning.
  ASSERT_EQ(config.Warnings().size(), 1u);
  // A position of 0 means that the warning starts with this text; what follows is left free.
  EXPECT_EQ(config.Warnings()[0].find("There is no user `no-such-user-here` on this host"), 0u)
      << config.Warnings()[0];
  // Nothing to read: nothing to say.
  const JsonConfig none(file.Path(), JsonConfig::OnFault::kCollect);
  // A second config object is used because the first already holds its warning.
  CheckAsServiceUser(none, {}, {}, "no-such-user-here");
  EXPECT_EQ(none.Warnings(), std::vector<std::string>{});
}

// The user and groups named here are those the package's unit runs as.
TEST(ServiceUser, TheUnitsUserAndGroups) {
  // If the unit file cannot be opened, no line is read and both checks below fail.
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/packaging/pylo.service");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Compares whole lines, so a trailing space or a further group in the unit makes a check fail.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("User=" + std::string(kServiceUser)));
  std::string groups;
  // Joined with single spaces in the order of kServiceGroups; the unit must list them in that
  // order too.
  for (const std::string_view group : kServiceGroups) {
    groups += (groups.empty() ? "" : " ") + std::string(group);
  }
  EXPECT_TRUE(has("SupplementaryGroups=" + groups));
}

}  // namespace
