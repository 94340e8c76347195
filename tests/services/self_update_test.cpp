// Self-update against a local HTTPS release server with its own CA, releases signed by the
// operator's script.

#include <sys/stat.h>

#include <httplib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "services/self_update.h"
#include "services/update_guard.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::TempDir;

// The brace group makes the redirect silence every step of an && chain. Callers only compare the
// raw std::system status with 0, so any failing step fails their assertion.
int Shell(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()); }

class SelfUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string d = dir_.path();
    // A CA of the release server's own, a server certificate for 127.0.0.1, a release key.
    ASSERT_EQ(Shell("cd " + d +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=release-ca"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
                  " && printf 'subjectAltName=IP:127.0.0.1' > ext.cnf"
                  " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf"
                  " && openssl genpkey -algorithm ed25519 -out release.key"
                  " && openssl pkey -in release.key -pubout -out release.pub && chmod 600 release.pub"
                  " && mkdir -p releases/gateway install"),
              0);
    // release.pub was made mode 600 above because Begin refuses a key readable by others. The
    // installed build starts at 0755, so the 0700 checked after a swap is not inherited from it.
    dir_.Write("install/gateway", "OLD BUILD");
    ::chmod(dir_.File("install/gateway").c_str(), 0755);
    Publish("NEW BUILD", "2.0.0");

    server_ = std::make_unique<httplib::SSLServer>(dir_.File("srv.pem").c_str(), dir_.File("srv.key").c_str());
    // Requests under /releases/gateway are served from the directory Publish writes into, which is
    // the path Options puts in release_base_url.
    server_->set_mount_point("/releases/gateway", dir_.File("releases/gateway"));
    // port_ must be known before Options runs. Listening goes to a thread because
    // listen_after_bind blocks until stop.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    testing::WaitUntil([this] { return server_->is_running(); }, std::chrono::seconds(5));
  }
  void TearDown() override {
    // stop comes first because the server thread only leaves listen_after_bind once stopped.
    server_->stop();
    thread_.join();
  }

  // Signs `content` as a release with the operator's script.
  void Publish(const std::string& content, const std::string& version, const std::string& key = "release.key") {
    // The script's output named after ReleaseFileName() lands beside build in the served
    // directory: the binary with its .manifest and .manifest.sig, as the platform case copies
    // them. A key other than release.key gives a release that release.pub does not verify.
    dir_.Write("releases/gateway/build", content);
    ASSERT_EQ(Shell(std::string(NORVANE_SOURCE_DIR) + "/tools/sign-release.sh " + dir_.File("releases/gateway/build") +
                  " " + version + " " + dir_.File(key) + " " + ReleaseFileName()),
              0);
  }

  SelfUpdateOptions Options() {
    SelfUpdateOptions o;
    o.release_base_url = "https://127.0.0.1:" + std::to_string(port_) + "/releases/gateway";
    o.public_key_file = dir_.File("release.pub");
    o.executable_path = dir_.File("install/gateway");
    return o;
  }

  // TLS_CA_FILE names the test CA for this call only, which is what lets the updater trust the
  // local server. Begin must succeed before Run, and a refused Begin returns without downloading
  // anything.
  Result<void> Update(SelfUpdateOptions o, bool allow_downgrade = false) {
    testing::ScopedEnv ca("TLS_CA_FILE", dir_.File("ca.pem").c_str());
    SelfUpdater updater(std::move(o));
    UpdateRefusal refusal;
    if (auto ok = updater.Begin(refusal); !ok) return ok;
    return updater.Run("update-test", allow_downgrade);
  }

  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(SelfUpdateTest, SignedReleaseIsSwappedInAndTheOldKept) {
  dir_.Write("install/gateway.old", "ANCIENT");
  LogCapture log;
  auto ok = Update(Options());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(dir_.Read("install/gateway"), "NEW BUILD");
  EXPECT_EQ(dir_.Read("install/gateway.old"), "OLD BUILD");
  EXPECT_FALSE(dir_.Exists("install/gateway.new"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("install/gateway").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(log.Has("[UPDATE] Binary successfully replaced. Restarting service... (TX: update-test)"));
  // Under systemd no re-exec path is left pending; otherwise the pending path is the installed
  // one.
  EXPECT_EQ(PendingReexecPath(), RunningUnderSystemd() ? "" : dir_.File("install/gateway"));
}

TEST_F(SelfUpdateTest, RejectedReleasesLeaveTheRunningFileUntouched) {
  // Each case names itself for SCOPED_TRACE, breaks the release in arrange, and gives a substring
  // the refusal message must contain.
  struct Case {
    const char* name;
    std::function<void(SelfUpdateTest&, SelfUpdateOptions&)> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"bad signature",
       [](SelfUpdateTest& t, SelfUpdateOptions&) {
         // other.key is a fresh key unrelated to release.pub, so its signature cannot verify.
         ASSERT_EQ(Shell("cd " + t.dir_.path() + " && openssl genpkey -algorithm ed25519 -out other.key"), 0);
         t.Publish("EVIL BUILD", "6.6.6", "other.key");
       },
       "release rejected: signature does not match the release key"},
      {"file swapped after signing",
       [](SelfUpdateTest& t, SelfUpdateOptions&) {
         // Only the binary changes after signing. The manifest and its signature still verify, so
         // the SHA-256 check must catch it.
         t.dir_.Write("releases/gateway/" + ReleaseFileName(), "TAMPERED");
       },
       "does not match its manifest's SHA-256"},
      {"manifest for another platform",
       [](SelfUpdateTest& t, SelfUpdateOptions&) {
         // The same build is signed under a Windows name, and that manifest and signature replace
         // this platform's. The signature then verifies while the manifest names another file.
         ASSERT_EQ(Shell(std::string(NORVANE_SOURCE_DIR) + "/tools/sign-release.sh " +
                       t.dir_.File("releases/gateway/build") + " 2.0.0 " + t.dir_.File("release.key") +
                       " norvane-gateway-windows-amd64.exe"),
                   0);
         ASSERT_EQ(Shell("cd " + t.dir_.File("releases/gateway") + " && cp norvane-gateway-windows-amd64.exe.manifest " +
                       ReleaseFileName() + ".manifest && cp norvane-gateway-windows-amd64.exe.manifest.sig " +
                       ReleaseFileName() + ".manifest.sig"),
                   0);
       },
       "manifest names \"norvane-gateway-windows-amd64.exe\""},
      {"oversize", [](SelfUpdateTest&, SelfUpdateOptions& o) { o.max_bytes = 4; }, "failed to download binary"},
      {"404", [](SelfUpdateTest&, SelfUpdateOptions& o) { o.release_base_url += "/missing"; },
       "bad download status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good release is republished first so that a previous case's tampering or stray key does
    // not carry over.
    Publish("NEW BUILD", "2.0.0");
    auto o = Options();
    c.arrange(*this, o);
    auto result = Update(o);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    EXPECT_EQ(dir_.Read("install/gateway"), "OLD BUILD");
    EXPECT_FALSE(dir_.Exists("install/gateway.new"));
    EXPECT_FALSE(dir_.Exists("install/gateway.old"));
  }
}

TEST_F(SelfUpdateTest, UntrustedServerIsRefused) {
  // Without the release server's CA the download must fail on the certificate.
  testing::ScopedEnv no_ca("TLS_CA_FILE", nullptr);
  SelfUpdater updater(Options());
  UpdateRefusal refusal;
  // Begin still succeeds, because the certificate is only checked when Run downloads.
  ASSERT_TRUE(updater.Begin(refusal));
  auto result = updater.Run("tx");
  ASSERT_FALSE(result);
  EXPECT_EQ(dir_.Read("install/gateway"), "OLD BUILD");
}

TEST_F(SelfUpdateTest, RequestsRefusedBeforeAnyWork) {
  UpdateRefusal refusal;
  auto o = Options();
  SelfUpdater busy(o);
  ASSERT_TRUE(busy.Begin(refusal));
  // A second Begin on the same updater, with the first never run, is refused as busy.
  EXPECT_FALSE(busy.Begin(refusal));
  EXPECT_EQ(refusal, UpdateRefusal::kBusy);

  auto no_url = o;
  no_url.release_base_url.clear();
  // The variable is cleared too, so the result does not depend on the host's environment.
  testing::ScopedEnv unset("UPDATE_RELEASE_BASE_URL", nullptr);
  EXPECT_FALSE(SelfUpdater(no_url).Begin(refusal));
  EXPECT_EQ(refusal, UpdateRefusal::kNotConfigured);

  ::chmod(dir_.File("release.pub").c_str(), 0644);
  auto open_key = SelfUpdater(o).Begin(refusal);
  ASSERT_FALSE(open_key);
  EXPECT_EQ(refusal, UpdateRefusal::kNotConfigured);
  EXPECT_NE(open_key.error().message().find("readable by its owner only"), std::string::npos);
}

TEST(SelfUpdateVersions, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Order is -1, 0 or 1 following semantic versioning. Numeric fields compare as numbers (1.10.0 >
  // 1.9.0, rc.2 < rc.10) and a leading v is accepted. A pre-release ranks below its release, and
  // alphanumeric identifiers outrank numeric ones (alpha > 1). A shorter pre-release list ranks
  // lower, and build metadata after + is ignored.
  const std::vector<Case> cases = {
      {"1.0.0", "1.0.0", 0},         {"1.0.1", "1.0.0", 1},          {"1.10.0", "1.9.0", 1},
      {"v2.0.0", "1.99.99", 1},      {"0.0.1-old", "1.0.0", -1},     {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.7", "1.0.0", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
  };
  for (const auto& c : cases) {
    auto order = CompareVersions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " " << c.b;
    EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.0", "1.0.0.0", "one.two.three", "1.0.0-", "1..0"})
    EXPECT_FALSE(CompareVersions(bad, "1.0.0")) << bad;
}

TEST_F(SelfUpdateTest, VersionsNeverGoBackUnlessAllowed) {
  auto o = Options();
  o.current_version = "1.0.0";
  // Older, equal and pre-release-of-current versions are all refused, so equal counts as not
  // newer.
  for (const char* version : {"0.0.1-old", "1.0.0", "1.0.0-rc.1"}) {
    SCOPED_TRACE(version);
    Publish("OLDER BUILD", version);
    auto refused = Update(o);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not newer than the running 1.0.0"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(dir_.Read("install/gateway"), "OLD BUILD");
    EXPECT_FALSE(dir_.Exists("install/gateway.old"));
  }
  LogCapture log;
  // The release left on the server is the last one published, 1.0.0-rc.1 with OLDER BUILD. It is
  // installed only because downgrade is allowed.
  auto allowed = Update(o, /*allow_downgrade=*/true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(dir_.Read("install/gateway"), "OLDER BUILD");
  EXPECT_TRUE(log.Has("allowDowngrade was given")) << log.Text();
}

TEST_F(SelfUpdateTest, SwapKeepsTheRunningFileAsTheBackupAndLeavesAMarker) {
  struct stat before {};
  ASSERT_EQ(::stat(dir_.File("install/gateway").c_str(), &before), 0);
  auto ok = Update(Options());
  ASSERT_TRUE(ok) << ok.error().message();
  struct stat backup {};
  ASSERT_EQ(::stat(dir_.File("install/gateway.old").c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);  // the very file that ran, not a copy
  // The marker beside the executable holds the new and the previous version; UpdateGuardTest
  // starts from one of this shape.
  auto marker = ParseJson(dir_.Read("install/gateway.update-pending"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["version"], "2.0.0");
  EXPECT_EQ((*marker)["previousVersion"], RunningVersion());
}

TEST_F(SelfUpdateTest, ReleaseAddressMustBeHttpsExceptLoopback) {
  UpdateRefusal refusal;
  auto o = Options();
  o.release_base_url = "http://releases.example.com/releases/gateway";
  auto plain = SelfUpdater(o).Begin(refusal);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("must be https://"), std::string::npos) << plain.error().message();
  EXPECT_EQ(refusal, UpdateRefusal::kNotConfigured);
  o.release_base_url = "http://127.0.0.1:1/releases/gateway";
  EXPECT_TRUE(SelfUpdater(o).Begin(refusal));
}

// SetUp lays out the state a swap leaves: gw holds the new build, gw.old the previous one, and
// gw.update-pending names both versions. Exe is the path every guard call receives.
class UpdateGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("gw", "NEW");
    dir_.Write("gw.old", "OLD");
    ::chmod(dir_.File("gw.old").c_str(), 0755);
    dir_.Write("gw.update-pending", R"({"version":"2.0.0","previousVersion":"1.0.0"})");
  }
  std::string Exe() const { return dir_.File("gw"); }
  TempDir dir_;
};

TEST_F(UpdateGuardTest, ReleaseThatNeverRunsAMinuteIsRolledBack) {
  LogCapture log;
  EXPECT_EQ(CheckUpdatedStart(Exe()), UpdatedStart::kProbation);
  // That start ended before it was confirmed; the next one rolls back.
  EXPECT_EQ(CheckUpdatedStart(Exe()), UpdatedStart::kRolledBack);
  // No time passes between the two calls. The rollback follows from the unconfirmed probation
  // start, putting gw.old back as gw and removing both the backup and the marker.
  EXPECT_EQ(dir_.Read("gw"), "OLD");
  EXPECT_FALSE(dir_.Exists("gw.old"));
  EXPECT_FALSE(dir_.Exists("gw.update-pending"));
  EXPECT_TRUE(log.Has("[UPDATE] Version 2.0.0 did not start successfully within 1m0s after the update; rolled back "
                      "to the previous build (version 1.0.0)"))
      << log.Text();
  EXPECT_EQ(CheckUpdatedStart(Exe()), UpdatedStart::kNormal);
}

TEST_F(UpdateGuardTest, ConfirmedReleaseIsKept) {
  EXPECT_EQ(CheckUpdatedStart(Exe()), UpdatedStart::kProbation);
  // Confirming removes the marker, so later starts are normal and the new build stays.
  ConfirmUpdatedStart(Exe());
  EXPECT_FALSE(dir_.Exists("gw.update-pending"));
  EXPECT_EQ(CheckUpdatedStart(Exe()), UpdatedStart::kNormal);
  EXPECT_EQ(dir_.Read("gw"), "NEW");
}

}  // namespace
}  // namespace norvane
