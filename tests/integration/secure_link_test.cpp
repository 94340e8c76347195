// The gateway executable against a real mosquitto with TLS (a CA made at test time),
// passwords and an ACL; and against an anonymous plain-TCP broker, where it must refuse
// what a stranger on the broker could send. Every captured output is searched for the
// configured passwords.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/config_store.h"
#include "core/json.h"
#include "core/records.h"
#include "core/text.h"
#include "devsim/core_sim.h"
#include "devsim/shenxing_sim.h"
#include "support/broker_security.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kOtherTenant differs from kTenant only in its first group; it is used below for a command that
// names a tenant other than the configured one.
constexpr const char* kTenant = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kOtherTenant = "99999999-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kGateway = "6f5e4d3c-2b1a-4098-8f7e-6d5c4b3a2910";
// Built from kSecretMarker, like the wrong password in the refusal cases. The simulated terminal
// requires it and the gateway's config carries it, so an info answer can be compared with it and
// outputs can be searched for it.
const std::string kDevicePassword = std::string(kSecretMarker) + "-device";

// The gateway executable in a fresh directory of its own.
class Gateway {
 public:
  // Writes a config.json with one SHENXING device, t1, at terminal_address, then starts the copied
  // executable with the directory as its working directory.
  explicit Gateway(std::map<std::string, std::string> env, const std::string& terminal_address) {
    std::string parent = std::string(NORVANE_BUILD_DIR) + "/e2e-tests";
    fs::create_directories(parent);
    std::string tmpl = parent + "/sec-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::copy_file(BuiltProgram("norvane-gateway"), dir_ + "/norvane-gateway");
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = kGateway;
    c.TenantID = kTenant;
    AccessControlDevice d;
    d.ID = "t1";
    d.Model = "SHENXING";
    d.IPAddress = terminal_address;
    d.Username = "admin";
    d.Password = kDevicePassword;
    c.Devices = {d};
    std::ofstream(dir_ + "/config.json") << configstore::Serialize(c);
    // emplace leaves any value the caller already gave in place. Each listed name the caller left
    // out gets "\x01unset", the same value CleanEnv in the process tests gives every setting a
    // test leaves unset.
    for (const char* name : {"MQTT_CLIENT_ID", "GATEWAY_ID", "TENANT_ID", "DESTINATION_HOST_ADDRESS", "MQTT_TLS",
                             "MQTT_CA_FILE", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_PASSWORD_FILE",
                             "NORVANE_TEST_TIME_SCALE", "S3_BUCKET_NAME", "S3_ENDPOINT", "UPLOAD_STORAGE_DRIVER",
                             "STORAGE_DRIVER"})
      env.emplace(name, "\x01unset");
    // Also emplace, so a test's env could replace the mode, broker address or keep-alive. Only
    // API_SERVICE_PORT is forced, to a fresh free port on every start.
    env.emplace("GATEWAY_COMMUNICATION_MODE", "MQTT");
    env.emplace("MQTT_BROKER_ADDRESS", "127.0.0.1");
    env.emplace("GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "3600");
    env["API_SERVICE_PORT"] = std::to_string(FreePort());
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_ + "/norvane-gateway"}, env, dir_);
  }
  // SIGTERM and a 5 s wait happen only for a child that is still running. The child is reset
  // before its directory is removed, and errors from remove_all are swallowed through ec.
  ~Gateway() {
    if (child_->Running()) {
      child_->Signal(SIGTERM);
      child_->Wait(5s);
    }
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ChildProcess& child() { return *child_; }
  // Both streams joined, so searches for log text or for a password cover stderr and stdout alike.
  std::string Output() const { return child_->Stderr() + child_->Stdout(); }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

// Counts overlapping matches, because the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// The result has the form {"transactionId":"tx","responseTopic":"r"}. `extra` goes in before the
// closing brace, so it must begin with a comma. Nothing is escaped.
std::string Command(const std::string& tx, const std::string& response_topic, const std::string& extra = "") {
  return R"({"transactionId":")" + tx + R"(","responseTopic":")" + response_topic + "\"" + extra + "}";
}

// Returns the first message on exactly `topic` whose payload contains `fragment`, or nullopt after
// `timeout`. An empty fragment matches any payload. Every call rescans all messages the peer
// holds, so messages that arrived before the call count too.
std::optional<MqttPeer::Message> WaitOn(MqttPeer& peer, const std::string& topic, const std::string& fragment,
                                        std::chrono::milliseconds timeout) {
  std::optional<MqttPeer::Message> found;
  peer.WaitUntil(
      [&](const std::vector<MqttPeer::Message>& all) {
        for (const auto& m : all)
          if (m.topic == topic && Contains(m.payload, fragment)) {
            found = m;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

// Nothing the gateway printed and nothing on the broker carries one of `secrets`.
void ExpectNoSecrets(const Gateway& gw, MqttPeer& core, const std::vector<std::string>& secrets) {
  // The output is captured once. The broker side covers every message the given peer has received
  // up to now.
  const std::string output = gw.Output();
  for (const auto& s : secrets) {
    EXPECT_EQ(output.find(s), std::string::npos) << "gateway output shows a password";
    for (const auto& m : core.Messages()) EXPECT_EQ(m.payload.find(s), std::string::npos) << m.topic;
  }
}

class SecuredBroker : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so security_ and tls_port_ are ready before broker_
  // takes its config lines from both.
  SecuredBroker()
      : security_(kGateway), tls_port_(FreePort()), broker_(security_.ConfigLines(tls_port_)) {}

  void SetUp() override {
    // The security material and the TLS port must be ready before the core peer connects with the
    // "core" credentials. It subscribes to every topic so the tests see all gateway publications.
    ASSERT_TRUE(security_.ok());
    ASSERT_TRUE(WaitForPort(tls_port_, 5s)) << broker_.Log();
    core_ = std::make_unique<MqttPeer>(
        broker_.port(), MqttPeerOptions{.username = "core", .password = security_.core_password()});
    core_->Subscribe("#");
  }

  // Each call overwrites the same password file, with a trailing newline, and passes its path
  // through MQTT_PASSWORD_FILE. In the refusal loop, each case's password is therefore written
  // just before its gateway starts.
  std::map<std::string, std::string> TlsEnv(const std::string& ca_file, const std::string& password) {
    TempDir& d = secrets_dir_;
    d.Write("mqtt-password", password + "\n");
    return {{"MQTT_BROKER_PORT", std::to_string(tls_port_)},
            {"MQTT_TLS", "true"},
            {"MQTT_CA_FILE", ca_file},
            {"MQTT_USERNAME", "gateway"},
            {"MQTT_PASSWORD_FILE", d.File("mqtt-password")},
            {"CORE_API_BASE_URL", core_api_.BaseUrl()}};
  }

  BrokerSecurity security_;
  int tls_port_;
  MosquittoBroker broker_;
  devsim::CoreSim core_api_;
  devsim::ShenXingSim terminal_{devsim::SimOptions{.password = kDevicePassword}};
  TempDir secrets_dir_;
  std::unique_ptr<MqttPeer> core_;
};

TEST_F(SecuredBroker, TlsWithPasswordAndAclCarriesCommandsAndEvents) {
  // Right CA and right gateway password: the gateway must announce ONLINE within 20 s.
  Gateway gw(TlsEnv(security_.ca_file(), security_.gateway_password()), terminal_.Address());
  ASSERT_TRUE(WaitOn(*core_, "core/gateway/status", "ONLINE", 20s)) << gw.Output();
  EXPECT_TRUE(WaitOn(*core_, "core/gateway/keep-alive", kGateway, 10s)) << gw.Output();
  EXPECT_TRUE(Contains(gw.Output(), "TLS on for 127.0.0.1")) << gw.Output();

  // Over TLS the info answer carries the device's password, as the core expects.
  core_->Publish(std::string(kGateway) + "/devices/info/t1", Command("11111111-1111-4111-8111-111111111111", "core/r/info"));
  // The answer has to wait for the gateway to query the simulated terminal, hence up to 40 s.
  auto info = WaitOn(*core_, "core/r/info", "\"success\"", 40s);
  ASSERT_TRUE(info) << gw.Output();
  auto body = ParseJson(info->payload);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["success"], true) << info->payload;
  EXPECT_EQ((*body)["data"]["password"], kDevicePassword) << info->payload;

  // The ACL keeps the gateway's publications to core/#: an answer elsewhere never arrives.
  core_->Publish(std::string(kGateway) + "/devices/status", Command("22222222-2222-4222-8222-222222222222", "elsewhere/r"));
  // The first command asks for an answer on elsewhere/r, which the ACL should block. Waiting for
  // this second command's success gives the gateway time to have handled the first; then 500 ms
  // are allowed for an elsewhere/r answer that must not come.
  core_->Publish(std::string(kGateway) + "/devices/status", Command("33333333-3333-4333-8333-333333333333", "core/r/status"));
  EXPECT_TRUE(WaitOn(*core_, "core/r/status", "\"success\"", 20s)) << gw.Output();
  EXPECT_FALSE(WaitOn(*core_, "elsewhere/r", "", 500ms));

  // Both broker passwords must be absent from the gateway's output and from every message the core
  // peer saw.
  ExpectNoSecrets(gw, *core_, {security_.gateway_password(), security_.core_password()});
}

TEST_F(SecuredBroker, RefusedCredentialOrCertificateMeansNoConnection) {
  struct Case {
    const char* name;
    bool wrong_password;
    const char* log;  // the broker's or the TLS library's reason
  };
  // Wrong password with the right CA, and right password with an untrusted CA. Each case names the
  // reason that must appear in the output.
  const std::vector<Case> cases = {
      {"wrong password", true, "login refused by the broker"},
      {"untrusted CA", false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wrong = std::string(kSecretMarker) + "-wrong";
    auto env = TlsEnv(c.wrong_password ? security_.ca_file() : security_.untrusted_ca_file(),
                      c.wrong_password ? wrong : security_.gateway_password());
    Gateway gw(env, terminal_.Address());
    // The gateway logs this once it has given up on the broker.
    ASSERT_TRUE(gw.child().WaitForStderr("MQTT will be disabled", 20s)) << gw.Output();
    EXPECT_TRUE(Contains(gw.Output(), c.log)) << gw.Output();
    EXPECT_TRUE(Contains(gw.Output(), "MQTT Broker 127.0.0.1:" + std::to_string(tls_port_))) << gw.Output();
    EXPECT_FALSE(Contains(gw.Output(), "Connected successfully")) << gw.Output();
    // core_ keeps every message since SetUp, so this also fails if an earlier case ever went
    // ONLINE.
    EXPECT_FALSE(WaitOn(*core_, "core/gateway/status", "ONLINE", 1s));
    // It never tried the broker without TLS: the broker saw only TLS handshakes on its TLS port.
    EXPECT_FALSE(Contains(broker_.Log(), "protocol error")) << broker_.Log();
    // The wrong password of this case is searched for as well.
    ExpectNoSecrets(gw, *core_, {security_.gateway_password(), wrong});
  }
}

// The broker of an installation that has not turned security on: anyone can publish.
class OpenBroker : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"MQTT_BROKER_PORT", std::to_string(broker_.port())}, {"CORE_API_BASE_URL", core_api_.BaseUrl()}};
  }
  // Retained messages survive the broker's restart; a broker started as root runs as its own
  // user and must be able to write there.
  TempDir store_;
  // Runs before broker_ because of declaration order, opening the store directory to everyone. The
  // comma expression makes the value always true.
  bool store_open_ = (fs::permissions(store_.path(), fs::perms::all), true);
  // Persistence into store_ lets retained commands survive broker_.Restart().
  MosquittoBroker broker_{{"persistence true", "persistence_location " + store_.path() + "/"}};
  devsim::CoreSim core_api_;
  devsim::ShenXingSim terminal_{devsim::SimOptions{.password = kDevicePassword}};
  // No credentials: an anonymous client on the open broker.
  MqttPeer stranger_{broker_.port()};
};

TEST_F(OpenBroker, StrangersCommandsAreRefusedAndPasswordsWithheld) {
  stranger_.Subscribe("#");
  // Retained before the gateway is there: handed to it at every connection.
  stranger_.Publish(std::string(kGateway) + "/system/restart", Command("44444444-4444-4444-8444-444444444444", "core/r/restart"),
                    1, true, /*retain=*/true);
  // This retained command also names t1, so running it would reach the terminal. It must be logged
  // as not run instead.
  stranger_.Publish(std::string(kGateway) + "/people/update",
                    Command("55555555-5555-4555-8555-555555555555", "core/r/people",
                            R"(,"data":{"personIds":["p1"],"deviceIds":["t1"]})"),
                    1, true, /*retain=*/true);
  // The gateway starts only now, so it receives both retained commands as soon as it connects.
  Gateway gw(Env(), terminal_.Address());
  ASSERT_TRUE(WaitOn(stranger_, "core/gateway/status", "ONLINE", 20s)) << gw.Output();
  ASSERT_TRUE(gw.child().WaitForStderr("Retained message on topic " + std::string(kGateway) + "/system/restart not run", 10s))
      << gw.Output();
  ASSERT_TRUE(gw.child().WaitForStderr("Retained message on topic " + std::string(kGateway) + "/people/update not run", 10s))
      << gw.Output();

  // A reconnection hands them out again; they are still not run.
  ASSERT_TRUE(broker_.Restart());
  // A fresh peer connected after the restart carries the later commands and answers.
  MqttPeer again(broker_.port());
  again.Subscribe("#");
  // At least two "not run" lines: one for the first connection and one for the reconnection to the
  // restarted broker.
  ASSERT_TRUE(WaitUntil([&] { return Count(gw.Output(), "/system/restart not run") >= 2; }, 30s)) << gw.Output();

  // Another tenant's command is refused and logged.
  again.Publish(std::string(kGateway) + "/people/update",
                Command("77777777-7777-4777-8777-777777777777", "core/r/foreign",
                        R"(,"tenantId":")" + std::string(kOtherTenant) + R"(","data":{"personIds":["p1"],"deviceIds":["t1"]})"));
  // The log must name the foreign tenant; no answer on core/r/foreign may follow.
  ASSERT_TRUE(gw.child().WaitForStderr("names tenant " + std::string(kOtherTenant), 10s)) << gw.Output();

  // Over plain TCP the info answer leaves the password out and says so.
  again.Publish(std::string(kGateway) + "/devices/info/t1", Command("88888888-8888-4888-8888-888888888888", "core/r/info"));
  auto info = WaitOn(again, "core/r/info", "\"success\"", 40s);
  ASSERT_TRUE(info) << gw.Output();
  auto body = ParseJson(info->payload);
  ASSERT_TRUE(body);
  // Without TLS the password field is empty, and the message gives the reason.
  EXPECT_EQ((*body)["data"]["password"], "") << info->payload;
  EXPECT_TRUE(Contains((*body)["message"].get<std::string>(), "the MQTT link is not TLS")) << info->payload;

  // The gateway is still running, so the retained restart was not carried out. Neither refused
  // command may have produced an answer.
  EXPECT_TRUE(gw.child().Running());
  EXPECT_FALSE(WaitOn(again, "core/r/restart", "", 200ms));
  EXPECT_FALSE(WaitOn(again, "core/r/foreign", "", 200ms));
  // Both peers' messages and the gateway's output must lack the device password.
  ExpectNoSecrets(gw, again, {kDevicePassword});
  ExpectNoSecrets(gw, stranger_, {kDevicePassword});
}

}  // namespace
}  // namespace norvane::testing
