// Adapter selection, base addresses and ports, reachability probes, face image fetching
// and the gateway's push address.

#include "hardware/device_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <typeinfo>

#include "core/config_store.h"
#include "core/crypto.h"
#include "devsim/shenxing_sim.h"
#include "hardware/device/device_adapter.h"
#include "hardware/device/shenxing_adapter.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// Builds a shared device whose ID is always "dev-1". The brand defaults to empty, so most
// selection cases only need to give a series and a model.
DevicePtr Device(std::string series, std::string model, std::string brand = {}) {
  auto d = std::make_shared<AccessControlDevice>();
  d->ID = "dev-1";
  d->Series = std::move(series);
  d->Model = std::move(model);
  d->Brand = std::move(brand);
  return d;
}

// Which protocol the factory picked: the adapter's class, or the protocol named by the
// error of a protocol not linked into this build.
std::string Picked(const DevicePtr& d) {
  // NewDeviceAdapter returns a value-or-error. On failure, an error message that starts with
  // "<protocol> adapter" still tells which protocol was chosen when that protocol is not linked
  // in. Any other failure comes back as "error: " plus the message, so a table case can compare
  // the exact text.
  auto a = NewDeviceAdapter(d);
  if (!a) {
    for (const char* p : {"shenxing", "minmoe", "ufacex"})
      if (a.error().message().starts_with(std::string(p) + " adapter")) return p;
    return "error: " + a.error().message();
  }
  EXPECT_NE(*a, nullptr);
  // typeid names are implementation-defined and may be mangled, so the other two classes are found
  // by a fragment of the name. Only the ShenXing class, whose header is included, can be tested
  // with dynamic_cast.
  std::string name = typeid(**a).name();
  if (dynamic_cast<ShenXingAdapterImpl*>(a->get())) return "shenxing";
  if (name.find("MinMoe") != std::string::npos) return "minmoe";
  if (name.find("Uface") != std::string::npos) return "ufacex";
  return "other: " + name;
}

// The table expects the series to be tried first, then the model, then the brand, each trimmed and
// compared without letter case. For example, series "MegEye W5K" picks shenxing even though the
// model "UFACEX" on its own would pick ufacex. "X-DS-1" matches nothing because the DS- test is a
// prefix test.
TEST(DeviceFactory, SelectsBySeriesThenModelThenBrand) {
  struct Case {
    const char *series, *model, *brand, *want;
  };
  const Case cases[] = {
      {"MegEye W5K", "UFACEX", "", "shenxing"},  // series wins over model
      {" shenxing ", "", "", "shenxing"},
      {"", "megvii-face", "", "shenxing"},
      {"", "Uniubi-U8", "", "ufacex"},
      {"  ", "ufacex", "HIKVISION", "ufacex"},   // blank series falls through to the model
      {"", "ds-k1t671m", "", "minmoe"},          // upper-cased before the DS- prefix test
      {"", "MinMoe M7", "", "minmoe"},
      {"", "", "HIKVISION", "minmoe"},
      {"", "", "MEGVII", "shenxing"},
      {"", "", " Hikvision ", "minmoe"},        // the brand is matched like the others
      {"", "X-DS-1", "", "error: unsupported hardware device series/model: \"\" (model: \"X-DS-1\", brand: \"\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Picked(Device(c.series, c.model, c.brand)), c.want) << c.series << "/" << c.model;
}

// A null device fails with its own message, not the unsupported-device text.
TEST(DeviceFactory, Errors) {
  auto none = NewDeviceAdapter(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "device cannot be nil");

  auto blank = NewDeviceAdapter(Device("", "", ""));
  ASSERT_FALSE(blank);
  // A device with nothing set gets the unsupported error, with all three fields quoted as empty
  // strings.
  EXPECT_EQ(blank.error().message(), R"(unsupported hardware device series/model: "" (model: "", brand: ""))");

  // The message quotes the fields as configured, blanks included.
  auto odd = NewDeviceAdapter(Device(" Acme\t", "", "acme \"x\""));
  ASSERT_FALSE(odd);
  // The tab and the quote appear escaped inside the quotes. The leading space is kept, because the
  // message shows the fields untrimmed even though matching trims them.
  EXPECT_EQ(odd.error().message(),
            R"(unsupported hardware device series/model: " Acme\t" (model: "", brand: "acme \"x\""))");
}

// The default port comes from the same series-model-brand choice: a UfaceX device gets 8090, and
// every other case gets 80. That includes brand "Acme", which matches no protocol yet gets a port
// rather than an error.
TEST(DeviceFactory, DefaultPortFollowsTheSelectedProtocol) {
  EXPECT_EQ(TerminalDefaultPort(*Device("", "Uniubi-U8")), 8090);
  EXPECT_EQ(TerminalDefaultPort(*Device("MegEye", "UFACEX")), 80);  // series wins, as in selection
  EXPECT_EQ(TerminalDefaultPort(*Device("", "ds-k1t671m")), 80);
  EXPECT_EQ(TerminalDefaultPort(*Device("", "", "Acme")), 80);
}

// The starting token prefers AccessToken over APIToken. Once Token is set, a newly built adapter
// prefers Token over both. The first adapter was built before Token was set, so the second check
// builds a fresh one directly.
TEST(DeviceFactory, ShenXingTokenStartsFromTheDeviceTokens) {
  auto d = Device("SHENXING", "");
  d->APIToken = "api";
  d->AccessToken = "access";
  auto a = NewDeviceAdapter(d);
  ASSERT_TRUE(a);
  EXPECT_EQ(dynamic_cast<ShenXingAdapterImpl&>(**a).token(), "access");
  d->Token = "tok";
  EXPECT_EQ(ShenXingAdapterImpl(d).token(), "tok");
}

// A positive Port replaces the written port, and a written URL with a scheme is kept, minus its
// trailing slash. With no usable port the default applies. For example, ":0" written with Port -1
// gives ":80", because neither value is positive. IPv6 hosts are bracketed, and a blank address
// gives an empty string.
TEST(DeviceAddress, TerminalBaseAddress) {
  struct Case {
    const char* ip;
    int64_t port;
    const char* protocol;
    int64_t default_port;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.7:8081", 0, "", 80, "http://10.0.0.7:8081"},
      {"10.0.0.7:8081", 9000, "", 80, "http://10.0.0.7:9000"},
      {"https://10.0.0.7/", 9000, "", 80, "https://10.0.0.7"},  // a URL is taken as written
      {" 10.0.0.7 ", 0, " HTTPS ", 80, "https://10.0.0.7:80"},
      {"10.0.0.7", 0, "", 8090, "http://10.0.0.7:8090"},
      {"10.0.0.7:0", -1, "", 80, "http://10.0.0.7:80"},
      {"fe80::1", 0, "", 80, "http://[fe80::1]:80"},
      {"[fe80::1]:8443", 0, "", 80, "http://[fe80::1]:8443"},
      {"  ", 0, "", 80, ""},
  };
  for (const auto& c : cases) {
    AccessControlDevice d;
    d.IPAddress = c.ip;
    d.Port = c.port;
    d.Protocol = c.protocol;
    EXPECT_EQ(ResolveTerminalBaseAddress(&d, c.default_port), c.want) << c.ip << " port " << c.port;
  }
  // A null device gives an empty address, not an error.
  EXPECT_EQ(ResolveTerminalBaseAddress(nullptr, 80), "");
}

TEST(DeviceAddress, PortProtocolAndServerAddress) {
  // The model is trimmed and searched without letter case: a model containing hongtu gets 18082,
  // ufacex gets 8090, and anything else gets 80. Only a positive port overrides, so -3 is ignored
  // and 81 is kept.
  EXPECT_EQ(ResolveDevicePort(" hongtu_server ", 0), 18082);
  EXPECT_EQ(ResolveDevicePort("my-UfaceX-2", 0), 8090);
  EXPECT_EQ(ResolveDevicePort("B3R", 0), 80);
  EXPECT_EQ(ResolveDevicePort("HONGTU", -3), 18082);
  EXPECT_EQ(ResolveDevicePort("HONGTU", 81), 81);

  EXPECT_EQ(ResolveDeviceProtocol(" HTTPS "), "https");
  // Only the exact word https, after trimming and lower-casing, selects https. "https2" and an
  // empty protocol both fall back to http.
  EXPECT_EQ(ResolveDeviceProtocol("https2"), "http");
  EXPECT_EQ(ResolveDeviceProtocol(""), "http");

  struct Case {
    const char *protocol, *address;
    int64_t port;
    const char *model, *want;
  };
  // A URL that carries its own port is kept with its path. A URL without a port loses its path and
  // gains the model's default port. A bare host:port keeps its written port unless a positive port
  // is given.
  const Case cases[] = {
      {"https", "10.0.0.9", 0, "HONGTU_SERVER", "https://10.0.0.9:18082"},
      {"", "http://10.0.0.9:9000/api", 0, "HONGTU", "http://10.0.0.9:9000/api"},
      {"", "https://10.0.0.9/api/", 0, "HONGTU", "https://10.0.0.9:18082"},  // path dropped, port added
      {"", "10.0.0.9:7000", 0, "HONGTU", "http://10.0.0.9:7000"},
      {"", "10.0.0.9:7000", 81, "HONGTU", "http://10.0.0.9:81"},
      {"", " ", 0, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveDeviceHostAddress(c.protocol, c.address, c.port, c.model), c.want) << c.address;
}

// A loopback listener for probes.
class Listener {
 public:
  // The zeroed sockaddr leaves the port at 0, so the kernel picks a free port on loopback, and
  // getsockname reads it back. With a backlog of 16, probes can complete the handshake even though
  // nothing ever calls accept.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// `closed` is used as a port that nothing listens on, so a probe against it is expected to fail.
TEST(DeviceReachability, WhichPortIsProbed) {
  Listener open;
  const int closed = testing::FreePort();
  const std::string o = std::to_string(open.port()), c = std::to_string(closed);
  struct Case {
    std::string address;
    int64_t port;
    const char* want;
  };
  // These cases show the order of port choice: a URL's own port comes first, then a positive given
  // port, then the port written after the host.
  const Case cases[] = {
      {"http://127.0.0.1:" + o, closed, "ONLINE"},   // a URL's own port wins
      {"127.0.0.1:" + o, closed, "OFFLINE"},         // a given port wins over the written one
      {"127.0.0.1:" + o, 0, "ONLINE"},               // ...unless it is not positive
      {" 127.0.0.1 ", open.port(), "ONLINE"},
      {"127.0.0.1", closed, "OFFLINE"},
  };
  // Each probe gets a 500 ms timeout, so a port that does not answer cannot stall the test.
  for (const auto& k : cases) EXPECT_EQ(CheckTCPReachability(k.address, k.port, 500ms).status, k.want) << k.address;

  auto refused = CheckTCPReachability("127.0.0.1", closed, 500ms);
  // A refused connection reports "dial tcp host:port: connect: connection refused", with the
  // probed port in it.
  EXPECT_EQ(refused.message, "dial tcp 127.0.0.1:" + c + ": connect: connection refused");
  // A blank address is reported OFFLINE with its own message. This call uses the default timeout.
  auto empty = CheckTCPReachability("  ", 80);
  EXPECT_EQ(empty.status, "OFFLINE");
  EXPECT_EQ(empty.message, "empty ip address");
  EXPECT_EQ(CheckTCPReachability("127.0.0.1", open.port()).message, "reachable");
  // With a positive port given, the HONGTU model's default port does not apply.
  EXPECT_EQ(CheckDeviceReachability("127.0.0.1", open.port(), "HONGTU").status, "ONLINE");
}

// The health check takes its timeouts as a span; here it is one duration, {&t, 1}. The calls that
// omit it use the default.
TEST(DeviceReachability, TerminalHealthProbesThePortRequestsUse) {
  Listener open;
  AccessControlDevice d;
  d.IPAddress = "127.0.0.1:" + std::to_string(open.port());
  Duration t = 500ms;
  // The port written in IPAddress beats the default 80 passed in, because that is the port
  // requests would use.
  EXPECT_EQ(CheckTerminalHealth(&d, 80, {&t, 1}).status, "ONLINE");  // written port, not the default
  d.Port = testing::FreePort();
  // A positive Port now overrides the written open port, so the probe is expected to go OFFLINE.
  EXPECT_EQ(CheckTerminalHealth(&d, 80, {&t, 1}).status, "OFFLINE");
  d.IPAddress = "127.0.0.1";
  d.Port = open.port();
  EXPECT_EQ(CheckTerminalHealth(&d, 80, {&t, 1}).status, "ONLINE");
  d.IPAddress = " ";
  EXPECT_EQ(CheckTerminalHealth(&d, 80).message, "empty ip address");
  // A null device gives the same message as a blank address.
  EXPECT_EQ(CheckTerminalHealth(nullptr, 80).message, "empty ip address");
}

TEST(FaceImage, FetchesUrlsAndStorageKeysAsBase64) {
  devsim::ShenXingSim sim;
  // The stored bytes are four JPEG marker bytes followed by text. The explicit length of 4 keeps
  // the string from stopping at any byte.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "face";
  sim.SetImage("face.jpg", jpeg);

  auto direct = ConvertImagePathToBase64(sim.ImageURL("face.jpg"));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct, Base64Encode(jpeg));

  // A storage key becomes the object's public URL.
  ScopedEnv pub("S3_PUBLIC_ENDPOINT", (sim.BaseAddress() + "/sim/images/").c_str()), root("S3_ROOT_PATH", nullptr);
  storage_internal::ResetS3ForTesting();
  auto by_key = ConvertImagePathToBase64("face.jpg");
  // The second reset runs before the assertions, so a failing ASSERT cannot skip it.
  storage_internal::ResetS3ForTesting();
  ASSERT_TRUE(by_key) << by_key.error().message();
  EXPECT_EQ(*by_key, Base64Encode(jpeg));
}

TEST(FaceImage, Failures) {
  devsim::ShenXingSim sim;
  // 30 MiB, which is above the 10485760-byte limit named in the expected error.
  sim.SetImage("huge.jpg", std::string(30 * 1024 * 1024, 'x'));
  const std::string closed_port = std::to_string(testing::FreePort());
  const std::string closed = "http://127.0.0.1:" + closed_port + "/a.jpg";

  struct Case {
    std::string path, want;
  };
  // Each failure is wrapped with "failed to get bytes from URL: ". Fetch failures add "failed to
  // fetch from URL: ", but a 404 reply does not.
  const Case cases[] = {
      {"", "empty path provided"},
      {sim.ImageURL("missing.jpg"), "failed to get bytes from URL: failed to fetch: status code 404"},
      {sim.ImageURL("huge.jpg"), "failed to get bytes from URL: failed to fetch from URL: image larger than 10485760 bytes"},
      {closed, "failed to get bytes from URL: failed to fetch from URL: Get \"" + closed + "\": dial tcp 127.0.0.1:" +
                   closed_port + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto r = ConvertImagePathToBase64(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto r = ConvertImagePathToBase64(sim.ImageURL("missing.jpg"));
  // The wrapped error keeps the inner error as its cause, and the cause's message has no outer
  // prefix.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "failed to fetch: status code 404");
}

TEST(PushAddress, ConfiguredHostAndServicePort) {
  TempDir dir;
  // The working directory moves into a fresh temporary directory, so SaveAppConfig writes there
  // and no earlier config is read.
  ScopedChdir cd(dir.path());
  {
    ScopedEnv port("API_SERVICE_PORT", nullptr);
    EXPECT_EQ(GatewayPushBaseAddress(), "http://127.0.0.1:4444");
  }
  AppConfig cfg = configstore::DefaultAppConfig();
  cfg.IPAddress = "192.168.1.50";
  ASSERT_TRUE(SaveAppConfig(cfg));
  ScopedEnv port("API_SERVICE_PORT", "5555");
  // Both the saved IP address and the port from the environment are used.
  EXPECT_EQ(GatewayPushBaseAddress(), "http://192.168.1.50:5555");
}

TEST(APITestReport, JsonKeys) {
  // The JSON keys are camelCase (deviceId, latencyMs), and the fields come out in the order they
  // are declared.
  APITestReport r{"dev-1", "MEGEYE", true, {{"CreatePerson", "SUCCESS", "ok", 12}}};
  EXPECT_EQ(Marshal(r),
            R"({"deviceId":"dev-1","model":"MEGEYE","success":true,"steps":[{"step":"CreatePerson","status":"SUCCESS","message":"ok","latencyMs":12}]})");
}

}  // namespace
}  // namespace norvane
