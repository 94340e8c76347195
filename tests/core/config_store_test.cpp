// config.json and its backup: recovery, defaults, exact file form, atomic saves and
// serialised read-modify-save sequences.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config_store.h"
#include "core/log.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// The recovery source: the recovered config is checked against its gateway name, its one device
// and that device's password.
constexpr const char* kGoodBackup =
    R"({"IP_ADDRESS":"10.0.0.5","GATEWAY_NAME":"Lobby","GATEWAY_ID":"gw-1","TENANT_ID":"t-1",)"
    R"("DEVICES":[{"id":"d1","model":"M","ipAddress":"10.0.0.9","password":"secret"}]})";

// Every test runs in its own directory with the identity settings unset.
class ConfigStore : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, so the directory exists before the working directory changes into it;
  // config.json and its backup are found through the working directory.
  ScopedChdir cd_{dir_.path()};
  // Unset for the test's life, so defaults come from built-in values unless a test sets them
  // again.
  ScopedEnv name_{"GATEWAY_NAME", nullptr};
  ScopedEnv id_{"GATEWAY_ID", nullptr};
  ScopedEnv tenant_{"TENANT_ID", nullptr};

  // Returns only the permission bits, for example 0600, or -1 when the file cannot be stat'ed.
  static int Mode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  }
};

TEST_F(ConfigStore, DamagedFileRestoredFromBackup) {
  // Each warning reports the bad file's byte length; " \n\t " is four bytes, and whitespace alone
  // counts as corrupted, not empty.
  const struct {
    const char* what;
    const char* content;  // nullptr: config.json missing
    std::string warning;
  } cases[] = {
      {"missing", nullptr,
       "[CONFIG-RECOVERY] Warning: Unable to read config.json: open config.json: no such file or directory. "
       "Attempting recovery..."},
      {"empty", "", "[CONFIG-RECOVERY] Warning: config.json is empty (0 bytes). Attempting recovery..."},
      {"whitespace only", " \n\t ",
       "[CONFIG-RECOVERY] Warning: config.json is corrupted (len: 4 bytes). Attempting recovery..."},
      {"truncated", R"({"IP_ADDRESS":"1.2.3.4","GATEWAY_NA)",
       "[CONFIG-RECOVERY] Warning: config.json is corrupted (len: 35 bytes). Attempting recovery..."},
      {"wrong-typed value", R"({"DEVICES":{}})",
       "[CONFIG-RECOVERY] Warning: config.json is corrupted (len: 14 bytes). Attempting recovery..."},
      {"number beyond a double", R"({"DEVICES":[{"port":1e999}]})",
       "[CONFIG-RECOVERY] Warning: config.json is corrupted (len: 28 bytes). Attempting recovery..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, so the missing case really has no file and no case inherits the previous
    // rewrite.
    std::filesystem::remove(dir_.File("config.json"));
    if (c.content) dir_.Write("config.json", c.content);
    dir_.Write("config.json.bak", kGoodBackup);
    LogCapture log;

    auto cfg = GetAppConfig();

    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->GatewayName, "Lobby");
    ASSERT_EQ(cfg->Devices.size(), 1u);
    EXPECT_EQ(cfg->Devices[0].Password, "secret");
    EXPECT_TRUE(cfg->Servers.empty());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               c.warning, "[CONFIG-RECOVERY] Successfully restored configuration from config.json.bak"}));
    // config.json is rewritten from the backup's record, in the file form.
    EXPECT_EQ(dir_.Read("config.json"), configstore::Serialize(*cfg));
    EXPECT_EQ(dir_.Read("config.json.bak"), kGoodBackup);  // the backup itself is left alone
  }
}

// When neither file parses, defaults are written to config.json only.
TEST_F(ConfigStore, BothFilesBadGiveDefaultsAndLeaveTheBackup) {
  dir_.Write("config.json", "{\"IP_ADDRESS\":");
  dir_.Write("config.json.bak", "   ");
  LogCapture log;

  auto cfg = GetAppConfig();

  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GatewayName, "Norvane Gateway");
  EXPECT_EQ(cfg->GatewayID, "");
  EXPECT_TRUE(cfg->Devices.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[CONFIG-RECOVERY] Warning: config.json is corrupted (len: 14 bytes). Attempting recovery...",
                             "[CONFIG-RECOVERY] Initializing fresh default config.json from environment/defaults"}));
  // Default layout: keys in fixed order, two-space indent, no trailing newline, and an empty
  // device list written as [].
  EXPECT_EQ(dir_.Read("config.json"),
            "{\n  \"IP_ADDRESS\": \"\",\n  \"GATEWAY_NAME\": \"Norvane Gateway\",\n  \"GATEWAY_ID\": \"\",\n"
            "  \"TENANT_ID\": \"\",\n  \"DEVICES\": []\n}");
  EXPECT_EQ(dir_.Read("config.json.bak"), "   ");
}

// Environment values take over when recovery falls back to defaults.
TEST_F(ConfigStore, DefaultsComeFromTheEnvironment) {
  ScopedEnv name("GATEWAY_NAME", "Gate <A>");
  ScopedEnv id("GATEWAY_ID", "2b1c0a3e-0000-4000-8000-000000000001");
  ScopedEnv tenant("TENANT_ID", "tenant-9");

  auto cfg = GetAppConfig();

  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GatewayName, "Gate <A>");
  EXPECT_EQ(cfg->GatewayID, "2b1c0a3e-0000-4000-8000-000000000001");
  EXPECT_EQ(cfg->TenantID, "tenant-9");
  EXPECT_FALSE(dir_.Exists("config.json.bak"));  // only config.json is written on recovery
  auto again = Unmarshal<AppConfig>(dir_.Read("config.json"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GatewayName, "Gate <A>");
  EXPECT_NE(dir_.Read("config.json").find("Gate \\u003cA\\u003e"), std::string::npos);
}

TEST_F(ConfigStore, NullListsReadAsEmptyAndUnknownKeysDropOnSave) {
  // A lower-case gateway_name key is still read, null lists load as empty, and the unknown LEGACY
  // key is not kept on save.
  dir_.Write("config.json", R"({"gateway_name":"Mixed","DEVICES":null,"SERVERS":null,"LEGACY":1})");

  auto cfg = GetAppConfig();

  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GatewayName, "Mixed");
  EXPECT_TRUE(cfg->Devices.empty());
  EXPECT_TRUE(cfg->Servers.empty());
  ASSERT_TRUE(SaveAppConfig(*cfg));
  // The empty SERVERS list is left out, while the empty DEVICES list is written as [].
  EXPECT_EQ(dir_.Read("config.json"),
            "{\n  \"IP_ADDRESS\": \"\",\n  \"GATEWAY_NAME\": \"Mixed\",\n  \"GATEWAY_ID\": \"\",\n"
            "  \"TENANT_ID\": \"\",\n  \"DEVICES\": []\n}");
}

TEST_F(ConfigStore, SaveWritesIdenticalOwnerOnlyFiles) {
  // A leftover temp file with wider permissions must not survive the save or pass its mode on to
  // the saved files.
  dir_.Write("config.json.tmp", "stale from a crash");
  ::chmod(dir_.File("config.json.tmp").c_str(), 0644);
  AppConfig cfg;
  cfg.GatewayName = "G";
  cfg.Servers.push_back(AccessControlServer{.ID = "s1", .Model = "B3R"});
  cfg.Devices.push_back(AccessControlDevice{.ID = "d1", .Model = "M", .AccessControlServerID = "s1"});

  ASSERT_TRUE(SaveAppConfig(cfg));

  const std::string text = dir_.Read("config.json");
  EXPECT_EQ(text,
            "{\n  \"IP_ADDRESS\": \"\",\n  \"GATEWAY_NAME\": \"G\",\n  \"GATEWAY_ID\": \"\",\n  \"TENANT_ID\": \"\",\n"
            "  \"SERVERS\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"\",\n      \"model\": \"B3R\",\n"
            "      \"ipAddress\": \"\"\n    }\n  ],\n"
            "  \"DEVICES\": [\n    {\n      \"id\": \"d1\",\n      \"model\": \"M\",\n      \"ipAddress\": \"\",\n"
            "      \"accessControlServerId\": \"s1\"\n    }\n  ]\n}");
  // The backup is written with exactly the main file's text.
  EXPECT_EQ(dir_.Read("config.json.bak"), text);
  EXPECT_EQ(Mode(dir_.File("config.json")), 0600);
  EXPECT_EQ(Mode(dir_.File("config.json.bak")), 0600);
  EXPECT_FALSE(dir_.Exists("config.json.tmp"));
  EXPECT_FALSE(dir_.Exists("config.json.bak.tmp"));

  // An emptied server list drops the key from both files.
  cfg.Servers.clear();
  ASSERT_TRUE(SaveAppConfig(cfg));
  EXPECT_EQ(dir_.Read("config.json").find("SERVERS"), std::string::npos);
  EXPECT_EQ(dir_.Read("config.json.bak"), dir_.Read("config.json"));
}

TEST_F(ConfigStore, NilConfigIsRefused) {
  // The pointer form refuses null before any file is touched.
  auto r = SaveAppConfig(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot save nil config");
  EXPECT_FALSE(dir_.Exists("config.json"));
}

// The temporary file cannot be created: a directory in its place stops root as well, and
// a read-only directory stops everyone else.
struct Blocker {
  const char* what;
  // Returns false when the block cannot be applied, as for the read-only case under root, which
  // permission bits do not stop; that case is skipped.
  std::function<bool(const TempDir&)> block;  // false: not applicable here
  const char* cause;
};

const Blocker kBlockers[] = {
    {"directory where the temp file goes",
     [](const TempDir& d) { return std::filesystem::create_directory(d.File("config.json.tmp")); },
     "open config.json.tmp: is a directory"},
    {"read-only directory",
     [](const TempDir& d) { return ::geteuid() != 0 && ::chmod(d.path().c_str(), 0555) == 0; },
     "open config.json.tmp: permission denied"},
};

TEST_F(ConfigStore, SaveFailsWhenTheTempFileCannotBeCreated) {
  for (const auto& b : kBlockers) {
    SCOPED_TRACE(b.what);
    TempDir dir;
    ScopedChdir cd(dir.path());
    dir.Write("config.json", "old");
    dir.Write("config.json.bak", "old backup");
    if (!b.block(dir)) continue;
    AppConfig cfg;
    cfg.GatewayName = "new";

    auto r = SaveAppConfig(cfg);

    ASSERT_FALSE(r);
    // The outer message prefixes the cause, and the cause is also kept as a separate chained
    // error.
    EXPECT_EQ(r.error().message(), std::string("error creating temp file for config.json: ") + b.cause);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), b.cause);
    ::chmod(dir.path().c_str(), 0755);
    // Both old files are untouched, because the failure happens before any rename.
    EXPECT_EQ(dir.Read("config.json"), "old");
    EXPECT_EQ(dir.Read("config.json.bak"), "old backup");
  }
}

TEST_F(ConfigStore, DefaultsStillReturnedWhenTheyCannotBePersisted) {
  // A directory at the temp path makes saving the defaults fail.
  std::filesystem::create_directory(dir_.File("config.json.tmp"));
  LogCapture log;

  auto cfg = GetAppConfig();

  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GatewayName, "Norvane Gateway");
  EXPECT_TRUE(log.Has("[CONFIG-RECOVERY] Warning: Failed to persist default config.json: error creating temp file "
                      "for config.json: open config.json.tmp: is a directory"));
  EXPECT_FALSE(dir_.Exists("config.json"));
}

TEST_F(ConfigStore, BackupWriteFailureIsNotReported) {
  // The backup's temp path is blocked, yet the save reports success and config.json is still
  // written.
  std::filesystem::create_directory(dir_.File("config.json.bak.tmp"));
  AppConfig cfg;
  cfg.GatewayName = "only main";
  EXPECT_TRUE(SaveAppConfig(cfg));
  EXPECT_NE(dir_.Read("config.json").find("only main"), std::string::npos);
  EXPECT_FALSE(dir_.Exists("config.json.bak"));
}

// Readers racing with savers never see a half-written file.
TEST_F(ConfigStore, ReadsDuringSavesNeverNeedRecovery) {
  AppConfig cfg;
  // Fifty devices, so a reader that saw a partial file would get a different count or a parse
  // failure.
  for (int i = 0; i < 50; ++i) cfg.Devices.push_back(AccessControlDevice{.ID = fmt::format("d{}", i)});
  ASSERT_TRUE(SaveAppConfig(cfg));
  LogCapture log;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Two saver and two reader threads, 40 rounds each, all running at once.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) (void)SaveAppConfig(cfg);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto got = GetAppConfig();
        if (!got || got->Devices.size() != 50) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Any recovery line would mean a reader found config.json missing or half-written.
  EXPECT_FALSE(log.Has("[CONFIG-RECOVERY]"));
}

TEST_F(ConfigStore, UpdatesDoNotOverwriteEachOther) {
  ASSERT_TRUE(SaveAppConfig(AppConfig{}));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each of the 8 threads adds one distinct device through a read-modify-save, so a lost update
    // leaves fewer than 8.
    threads.emplace_back([t] {
      auto r = UpdateAppConfig([t](AppConfig& c) -> Result<void> {
        // Widen the window between read and save, where an unserialised update loses.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.Devices.push_back(AccessControlDevice{.ID = fmt::format("dev-{}", t)});
        return {};
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();

  auto cfg = GetAppConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Devices.size(), static_cast<size_t>(kThreads));
  // The last serialised save also leaves the backup equal to the main file.
  EXPECT_EQ(dir_.Read("config.json.bak"), dir_.Read("config.json"));
}

TEST_F(ConfigStore, FailedUpdateLeavesTheFileAlone) {
  AppConfig cfg;
  cfg.GatewayName = "before";
  ASSERT_TRUE(SaveAppConfig(cfg));
  const std::string before = dir_.Read("config.json");

  // The mutator changes the name and then fails; the change must not be saved, and its error comes
  // back unchanged.
  auto r = UpdateAppConfig([](AppConfig& c) -> Result<void> {
    c.GatewayName = "after";
    return Fail("device not found");
  });

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device not found");
  EXPECT_EQ(dir_.Read("config.json"), before);
}

}  // namespace
}  // namespace norvane
