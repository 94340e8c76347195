// Importing a B3R server's cameras into DEVICES through SyncDevicesFromServer.

#include <gtest/gtest.h>

#include "core/log.h"
#include "devsim/b3r_sim.h"
#include "services/access_control_server_service_impl.h"
#include "services/server_fixture.h"

namespace norvane {
namespace {

using devsim::B3RSim;
using devsim::B3RVideo;
using testing::DeviceOf;
using testing::GatewayDir;
using testing::RecordingResponses;
using testing::ServerAt;

// id | channel | name of a device of srv-1, in DEVICES order.
std::string Row(const AccessControlDevice& d) { return fmt::format("{}|{}|{}", d.ID, d.ChannelNo, d.Name); }

B3RVideo Video(int64_t no, const std::string& name, const std::string& url = "") {
  return B3RVideo{.videoNo = no, .videoName = name, .url = url};
}

// name also becomes the test's name suffix through the generator at the end of
// INSTANTIATE_TEST_SUITE_P.
struct ImportCase {
  const char* name;
  std::vector<AccessControlDevice> stored;  // devices of srv-1 before
  std::vector<B3RVideo> videos;             // what the server reports, in order
  std::vector<std::string> after;           // Row of every srv-1 device after
};

class ServerImportTest : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ServerImportTest, MergesReportedCamerasIntoDevices) {
  const ImportCase& c = GetParam();
  GatewayDir dir;
  // The simulator reports videos in the order they are added, which is the order each case relies
  // on.
  B3RSim sim;
  for (const auto& v : c.videos) sim.AddVideo(v);

  // A stand-alone terminal and another server's camera on channel 1 around the server's own.
  AccessControlDevice standalone = DeviceOf("", "term-1", 1, "Gate");
  AccessControlDevice other = DeviceOf("srv-2", "cam-other", 1, "Gate");
  // DEVICES holds the stand-alone terminal first, the stored srv-1 entries next and srv-2's camera
  // last. The checks below expect the first two groups to keep their places, so newly imported
  // cameras must land after srv-2's camera.
  std::vector<AccessControlDevice> devices{standalone};
  devices.insert(devices.end(), c.stored.begin(), c.stored.end());
  devices.push_back(other);
  // srv-2 exists only to own the foreign camera; the sync names srv-1 alone.
  dir.Save({ServerAt("srv-1", "B3R", sim.BaseAddress()), ServerAt("srv-2", "B3R", "127.0.0.1:1")}, devices);

  auto responses = std::make_shared<RecordingResponses>();
  AccessControlServerServiceImpl service(responses, nullptr);
  // The arguments after {} are the response topic, the transaction id and the server to import
  // from.
  ASSERT_TRUE(service.SyncDevicesFromServer({}, "resp/t", "tx-1", "srv-1").has_value());

  AppConfig cfg = dir.Load();
  std::vector<std::string> rows;
  for (const auto& d : cfg.Devices)
    if (d.AccessControlServerID == std::optional<std::string>("srv-1")) rows.push_back(Row(d));
  EXPECT_EQ(rows, c.after);
  ASSERT_GE(cfg.Devices.size(), 2u);
  EXPECT_EQ(Row(cfg.Devices.front()), Row(standalone));
  EXPECT_FALSE(cfg.Devices.front().AccessControlServerID.has_value());
  EXPECT_EQ(Row(cfg.Devices[1 + c.stored.size()]), Row(other));

  ASSERT_EQ(responses->sent.size(), 1u);
  EXPECT_TRUE(responses->sent[0].success);
  // The count covers every srv-1 entry afterwards, kept or new. In UnreportedDevicesKept one
  // camera is reported, yet the message says 2 devices.
  EXPECT_EQ(responses->sent[0].message, fmt::format("Successfully synced {} devices for server srv-1", rows.size()));
}

// New entries get no id, so their Row starts with |. Stored entries are found by channel ahead of
// name, and a rename keeps the id. A name match takes the reported channel, and devices the server
// no longer reports stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerImportTest,
    ::testing::Values(
        ImportCase{"NewCamerasAppended", {}, {Video(1, "Gate"), Video(2, "Lobby")}, {"|1|Gate", "|2|Lobby"}},
        ImportCase{"RenamedCameraMatchedByChannel",
                   {DeviceOf("srv-1", "cam-1", 1, "Gate")},
                   {Video(1, "Front Gate"), Video(2, "Lobby")},
                   {"cam-1|1|Front Gate", "|2|Lobby"}},
        // cam-A comes first and has the name; cam-B has the channel: the channel wins.
        ImportCase{"ChannelBeatsAnEarlierNameMatch",
                   {DeviceOf("srv-1", "cam-A", 3, "Lobby"), DeviceOf("srv-1", "cam-B", 1, "Gate")},
                   {Video(1, "Lobby")},
                   {"cam-A|3|Lobby", "cam-B|1|Lobby"}},
        // The first report only matches by name, the second by channel: the channel match
        // keeps the entry and the weaker one is appended.
        ImportCase{"LaterChannelMatchBeatsEarlierNameMatch",
                   {DeviceOf("srv-1", "cam-1", 1, "Gate")},
                   {Video(2, "Gate"), Video(1, "Entrance")},
                   {"cam-1|1|Entrance", "|2|Gate"}},
        ImportCase{"TwoChannelsNeverMerged",
                   {DeviceOf("srv-1", "cam-1", 0, "Door")},
                   {Video(1, "Door"), Video(2, "Door")},
                   {"cam-1|1|Door", "|2|Door"}},
        ImportCase{"StreamUrlMatchesWithoutOtherKeys",
                   {[] {
                     auto d = DeviceOf("srv-1", "cam-1", 0, "");
                     d.RTSPURL = "rtsp://10.0.0.5:554/main";
                     return d;
                   }()},
                   {Video(0, "", "rtsp://10.0.0.5:554/main")},
                   {"cam-1|0|"}},
        // Earlier imports without ids are each found again by their channel, never by "".
        ImportCase{"EmptyIdEntriesNotFoldedTogether",
                   {DeviceOf("srv-1", "", 1, "A"), DeviceOf("srv-1", "", 2, "B")},
                   {Video(2, "B2"), Video(1, "A2")},
                   {"|1|A2", "|2|B2"}},
        ImportCase{"UnreportedDevicesKept",
                   {DeviceOf("srv-1", "cam-9", 9, "Yard")},
                   {Video(1, "Gate")},
                   {"cam-9|9|Yard", "|1|Gate"}}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

TEST(ServerImport, ReplacedEntryKeepsStoredAddressAndSerialWhenReportHasNone) {
  GatewayDir dir;
  B3RSim sim;
  sim.AddVideo(Video(1, "Gate"));  // no stream URL: no address or serial in the report
  AccessControlDevice stored = DeviceOf("srv-1", "cam-1", 1, "Gate");
  stored.IPAddress = "10.0.0.5";
  stored.Port = 554;
  stored.SerialNumber = "SN-1";
  dir.Save({ServerAt("srv-1", "B3R", sim.BaseAddress())}, {stored});

  AccessControlServerServiceImpl service(std::make_shared<RecordingResponses>(), nullptr);
  ASSERT_TRUE(service.SyncDevicesFromServer({}, "", "", "srv-1").has_value());
  AppConfig cfg = dir.Load();
  ASSERT_EQ(cfg.Devices.size(), 1u);
  // The stored address, port and serial survive because the report has none, and Type comes out as
  // CAMERA.
  EXPECT_EQ(cfg.Devices[0].ID, "cam-1");
  EXPECT_EQ(cfg.Devices[0].IPAddress, "10.0.0.5");
  EXPECT_EQ(cfg.Devices[0].Port, 554);
  EXPECT_EQ(cfg.Devices[0].SerialNumber, "SN-1");
  EXPECT_EQ(cfg.Devices[0].Type, "CAMERA");
}

TEST(ServerImport, CameraWithoutIdIsLoggedAndNotFoundByEmptyId) {
  GatewayDir dir;
  B3RSim sim;
  sim.AddVideo(Video(4, "Dock"));
  dir.Save({ServerAt("srv-1", "B3R", sim.BaseAddress())}, {});
  AccessControlServerServiceImpl service(std::make_shared<RecordingResponses>(), nullptr);
  LogCapture log;
  ASSERT_TRUE(service.SyncDevicesFromServer({}, "", "", "srv-1").has_value());
  // An entry imported with an empty id is kept and logged with its name and channel.
  EXPECT_TRUE(log.Has(R"(device "Dock" (channel 4) of server srv-1 was imported without an id)"));
  ASSERT_EQ(dir.Load().Devices.size(), 1u);

  // Nothing addresses the entry by "".
  auto test = service.TestServerAPI("");
  // The empty id is inserted into the message as it is, leaving two spaces between ID and not.
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error().message(), "server ID  not found in gateway config");
}

TEST(ServerImport, UnreadableDeviceListIsAFailedImport) {
  GatewayDir dir;
  B3RSim sim;
  sim.AddVideo(Video(1, "Gate"));
  // The video list endpoint answers 500, so the import cannot read the server's devices.
  sim.FailPath("GET", "/v1/MEGBOX/videos", 500);
  dir.Save({ServerAt("srv-1", "B3R", sim.BaseAddress()), ServerAt("srv-x", "NOPE", "10.0.0.1")},
           {DeviceOf("srv-1", "cam-1", 1, "Gate")});
  // The raw file text is kept to show that a failed import writes nothing at all.
  std::string before = dir.ConfigText();

  auto responses = std::make_shared<RecordingResponses>();
  AccessControlServerServiceImpl service(responses, nullptr);
  auto r = service.SyncDevicesFromServer({}, "resp/t", "tx-1", "srv-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Contains("failed to get devices from server srv-1: "));
  EXPECT_EQ(dir.ConfigText(), before);
  ASSERT_EQ(responses->sent.size(), 1u);
  EXPECT_FALSE(responses->sent[0].success);
  EXPECT_EQ(responses->sent[0].message, r.error().message());
  // The answer still shows what is stored for the server.
  auto data = ParseJson(responses->sent[0].data);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["totalDevices"], 1);
  EXPECT_EQ((*data)["devices"][0]["id"], "cam-1");

  // No adapter for the model: the same kind of answer.
  auto unsupported = service.SyncDevicesFromServer({}, "resp/t", "tx-2", "srv-x");
  ASSERT_FALSE(unsupported.has_value());
  // For model NOPE the import fails at adapter creation and is still answered with a failure.
  EXPECT_EQ(unsupported.error().message(), "failed to create server adapter: unsupported server model: NOPE");
  ASSERT_EQ(responses->sent.size(), 2u);
  EXPECT_FALSE(responses->sent[1].success);

  // Unknown server.
  auto unknown = service.SyncDevicesFromServer({}, "resp/t", "tx-3", "srv-9");
  ASSERT_FALSE(unknown.has_value());
  // An unknown id fails with the not-found message, and the answer repeats it.
  EXPECT_EQ(unknown.error().message(), "server ID srv-9 not found in gateway config");
  EXPECT_EQ(responses->sent.back().message, unknown.error().message());
}

}  // namespace
}  // namespace norvane
