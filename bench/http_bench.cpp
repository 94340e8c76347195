// The gateway executable's HTTP side under load, side by side with its references in one run:
//
//  events  Shenxing event POSTs (1 KB JSON, no photo) from wrk at N connections -> answered
//          -> published QoS 1 on mosquitto and acknowledged, counted at a subscriber; the
//          broker's raw QoS 1 rate is measured first with `mosquitto_pub -l` on the same broker.
//  noop    a route that does no work (GET of an unknown path, 404) against nginx `return 200`
//          (1 worker), both with wrk, alternating.
//  slow    1,000 events with photos while the object store (the core's upload API here)
//          answers after 5 s: answer latency, threads, memory, and every event delivered or
//          counted as overflow.
//
//   build/bench/http_bench [--seconds 10] [--connections 50] [--photo-events 1000]
//                          [--store-delay-ms 5000] [--workers 100] [--phases events,noop,slow]
//                          [--rate-of-raw 0.8[,0.4...]] [--gateway PATH]
//
// Closed-loop load (wrk) answers how fast the gateway goes, but with 50 connections its
// latency is 50 / throughput whatever the server does. The events phase therefore also
// offers events at a fixed rate (a share of the raw broker rate, from a paced load of its
// own) and measures each answer from the moment its request was due, so a stall counts in
// full. `--gateway` runs another build of the executable (an older one, for a before/after).
//
// Needs wrk, nginx and mosquitto_pub on PATH. All traffic stays on 127.0.0.1.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/crypto.h"
#include "core/http_client.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norvane::testing::ChildProcess;
using norvane::testing::TempDir;

namespace {

// kTenant and kGateway are written into each Gateway's config.json as TENANT_ID and GATEWAY_ID.
constexpr const char* kTenant = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
constexpr const char* kGateway = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";
std::string gateway_program;  // --gateway; the tree's own build by default

// Returns the number after the first line of /proc/<pid>/status that starts with `name`. stol
// skips the tab and stops at a trailing " kB", so "VmRSS:\t 51200 kB" gives 51200. Returns 0 if no
// line matches or the process is gone.
long ProcField(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  return 0;
}

// CPU time the process has used (user + system), in microseconds.
double CpuMicros(int pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may hold spaces. Parsing
  // therefore starts two characters past the last ')', at the state field.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  // Fields are numbered from 3 (state), so only fields 14 and 15 are summed, and the loop reads
  // nothing past 15.
  for (int i = 3; fields >> f && i <= 15; ++i)
    if (i >= 14) ticks += std::stod(f);  // utime, stime
  // Converts clock ticks to microseconds. For example, 250 ticks at 100 ticks per second is
  // 2,500,000 us.
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Samples the thread count and resident memory of `pid` every 10 ms on its own thread, from
// construction to destruction, keeping only the maxima. A spike shorter than a sample interval can
// be missed.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : pid_(pid), thread_([this] {
      while (!stop_) {
        // Only the sampling thread writes these, so a load followed by a store still keeps the
        // maximum; readers just see the latest one.
        threads_ = std::max(threads_.load(), ProcField(pid_, "Threads:"));
        rss_ = std::max(rss_.load(), ProcField(pid_, "VmRSS:"));
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  long threads() const { return threads_; }
  // VmRSS is in kB, so 51200 kB prints as 50.0 MiB.
  double rss_mib() const { return rss_ / 1024.0; }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0}, rss_{0};
  // Declared last, so the lambda's thread starts only after stop_, threads_ and rss_ exist, since
  // members are built in declaration order.
  std::thread thread_;
};

// Runs `command` through the shell and returns everything it wrote to stdout, or an empty string
// if popen fails. Callers append 2>&1 to capture stderr too.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct WrkResult {
  long requests = 0, non2xx = 0;
  double seconds = 0, rps = 0, p50_ms = 0, p99_ms = 0;
};

// stod reads the leading number and ignores the unit. "us" and "ms" both contain 's', so they must
// be tested before the bare 's'. For example, "850.00us" gives 0.85, "1.25ms" gives 1.25 and
// "1.20s" gives 1200.
double ToMs(const std::string& v) {
  double x = std::stod(v);
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000;
  return x;
}

// Runs wrk with two threads and latency percentiles, then reads its text summary with regexes. Any
// figure not found stays 0.
WrkResult Wrk(const std::string& url, int connections, int seconds, const std::string& script = {}) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s --latency ";
  if (!script.empty()) cmd += "-s " + script + " ";
  std::string out = Run(cmd + url + " 2>&1");
  WrkResult r;
  std::smatch m;
  // Matches for example "123456 requests in 10.00s", giving requests 123456 and seconds 10. The
  // optional m also accepts "980.5ms", which is scaled to 0.9805 s.
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in ([\d.]+)(m?s))"))) {
    r.requests = std::stol(m[1]);
    r.seconds = std::stod(m[2]) * (m[3] == "ms" ? 0.001 : 1);
  }
  // wrk prints this line only when such responses occurred, so its absence leaves non2xx at 0.
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.non2xx = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(50%\s+([\d.]+\w+))"))) r.p50_ms = ToMs(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+\w+))"))) r.p99_ms = ToMs(m[1]);
  // A zero request count usually means wrk failed or printed nothing parseable, so its raw output
  // is shown.
  if (r.requests == 0) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return r;
}

// Fixed-rate load: request i is due at start + i / rate and goes out on the first idle
// keep-alive connection; its latency runs from when it was due, so time spent waiting for
// a free connection counts. One thread, poll() over the connections.
struct PacedResult {
  long offered = 0;  // requests due before the end
  long due = 0, answered = 0, ok = 0;  // due: sent (a request still waiting for a connection at the end is not)
  // All latencies are in ms, counted from each request's due time.
  double seconds = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
};

PacedResult PacedLoad(int port, const std::string& path, const std::string& body, double rate, int connections,
                      int seconds) {
  // The request is built once and sent unchanged, with Content-Length taken from the body's size.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // busy means a request has been sent and its answer is not yet complete. `in` gathers the
  // answer's bytes, and `due` is the scheduled time of the request in flight.
  struct Conn {
    int fd = -1;
    bool busy = false;
    Clock::time_point due;
    std::string in;
  };
  std::vector<Conn> conns(connections);
  for (auto& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failed connect is only reported; the socket stays in the pool.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  }
  PacedResult r;
  std::vector<double> lat;
  // Reserves about the number of answers expected. For example, 8000/s for 10 s reserves 80016
  // slots.
  lat.reserve(static_cast<size_t>(rate * seconds) + 16);
  const auto start = Clock::now();
  const auto stop_issuing = start + std::chrono::seconds(seconds);
  // Answers that are still outstanding 5 s after issuing stops are given up on and never enter the
  // latencies.
  const auto give_up = stop_issuing + 5s;
  const auto step = std::chrono::duration<double>(1.0 / rate);
  // Request i is due at start + i / rate. At 2000/s the step is 0.5 ms, so request 10 is due 5 ms
  // after start.
  auto due_at = [&](long i) { return start + std::chrono::duration_cast<Clock::duration>(step * double(i)); };
  long next = 0, outstanding = 0;
  std::vector<pollfd> fds(conns.size());
  char buf[16384];
  while (true) {
    auto now = Clock::now();
    if (now >= give_up || (now >= stop_issuing && outstanding == 0)) break;
    for (auto& c : conns) {
      // Stops at the first request not yet due. Several overdue requests can go out in one pass,
      // one per idle connection. Requests beyond the idle connections wait for a later pass with
      // their due times unchanged, so the wait counts in their latency.
      if (now >= stop_issuing || due_at(next) > now) break;
      if (c.busy) continue;
      c.busy = true;
      // The recorded time is the scheduled time, not the send time.
      c.due = due_at(next++);
      c.in.clear();
      ++outstanding;
      // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in this
      // process.
      if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        std::perror("send");
    }
    for (size_t i = 0; i < conns.size(); ++i) fds[i] = pollfd{conns[i].fd, POLLIN, 0};
    // While issuing, poll waits until the next due time, clamped to 0 to 1 ms. duration_cast
    // truncates, so a request due in 0.4 ms gives 0 and poll returns at once. After issuing ends,
    // poll waits 1 ms.
    int wait_ms = 1;
    if (now < stop_issuing) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(due_at(next) - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long>(until, 0, 1));
    }
    // On a timeout or error there is nothing to read, so the loop goes back to check the schedule.
    if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      // POLLHUP and POLLERR are included so a closed or failed socket is read too. A recv of 0 or
      // less then leaves the connection unchanged.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      c.in.append(buf, static_cast<size_t>(n));
      size_t head = c.in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      // The gateway writes "Content-Length" in this spelling; a regex here would cost the
      // load more than the server.
      size_t length = 0, cl = c.in.find("Content-Length:");
      // 15 is the length of "Content-Length:", and strtoul skips the space after it. A header
      // found only in the body, or missing, leaves length at 0.
      if (cl != std::string::npos && cl < head) length = std::strtoul(c.in.c_str() + cl + 15, nullptr, 10);
      // The answer is complete once the header end plus the body length has arrived. With the
      // header end at offset 120 and length 16, that takes 140 bytes. Bytes arriving on an idle
      // connection are ignored.
      if (c.in.size() < head + 4 + length || !c.busy) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.due).count());
      ++r.answered;
      // Only a status line starting "HTTP/1.1 200" counts as ok; any other answer still counts as
      // answered.
      if (c.in.compare(0, 12, "HTTP/1.1 200") == 0) ++r.ok;
      c.busy = false;
      --outstanding;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // next has advanced once per request sent, so it is the sent count.
  r.due = next;
  // offered counts every request due within the window, whether or not it found a free connection.
  r.offered = static_cast<long>(rate * seconds);
  for (auto& c : conns) ::close(c.fd);
  std::sort(lat.begin(), lat.end());
  // Picks index floor(p * n), clamped to the last element. With 1000 samples, p99 is element 990.
  // An empty list gives 0.
  auto pct = [&](double p) { return lat.empty() ? 0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  r.p50_ms = pct(0.5);
  r.p99_ms = pct(0.99);
  r.max_ms = lat.empty() ? 0 : lat.back();
  return r;
}

// Counts raw lines and event records apart by topic; keeps none.
class Counter {
 public:
  // peer_ is built with callbacks that point back to this object, then subscribes to `filter`.
  Counter(int port, const std::string& filter) : peer_(port, Options(this)) { peer_.Subscribe(filter); }
  // Atomic because on_message runs on the peer's own thread while the phases read the counts.
  std::atomic<long> raw{0}, count{0};

 private:
  static norvane::testing::MqttPeerOptions Options(Counter* self) {
    norvane::testing::MqttPeerOptions o;
    o.client_id = "bench-count";
    o.keep_messages = false;
    // keep_messages is false, so the peer stores nothing and each message only bumps a counter.
    // Topics other than these two are ignored.
    o.on_message = [self](const norvane::testing::MqttPeer::Message& m) {
      if (m.topic == "bench/raw") ++self->raw;
      else if (m.topic == "core/event/access-scan") ++self->count;
    };
    return o;
  }
  norvane::testing::MqttPeer peer_;  // last: its thread stops before the counts go
};

// Checks `cond` every 2 ms until it holds (true) or `limit` has passed (false). `cond` is always
// checked at least once.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The gateway executable in a fresh directory with a paired config.json.
struct Gateway {
  // env is taken by value so API_SERVICE_PORT can be added. The program is copied into the temp
  // directory, which becomes the child's working directory, where it finds config.json.
  Gateway(std::map<std::string, std::string> env) {
    std::filesystem::copy_file(
        gateway_program.empty() ? norvane::testing::BuiltProgram("norvane-gateway") : gateway_program,
        dir.File("norvane-gateway"));
    ::chmod(dir.File("norvane-gateway").c_str(), 0755);
    dir.Write("config.json", std::string(R"({"IP_ADDRESS":"127.0.0.1","GATEWAY_NAME":"bench","GATEWAY_ID":")") +
                                 kGateway + R"(","TENANT_ID":")" + kTenant + R"(","DEVICES":[]})");
    port = norvane::testing::FreePort();
    env["API_SERVICE_PORT"] = std::to_string(port);
    process = std::make_unique<ChildProcess>(std::vector<std::string>{dir.File("norvane-gateway")}, env, dir.path());
    // A gateway that never listens is only reported, and the phase then runs against a closed
    // port.
    if (!norvane::testing::WaitForPort(port, 10000ms)) std::fprintf(stderr, "gateway did not listen\n");
  }
  // Sends SIGTERM, then waits up to 5 s for the child to exit.
  ~Gateway() {
    process->Signal(SIGTERM);
    process->Wait(5000ms);
  }
  int pid() const { return process->pid(); }
  // dir is declared before port and process, so it exists before the constructor body uses it.
  TempDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
};

// The photo string is inserted as given, so an empty one leaves "photo":"". The 400-character
// token pads the body.
std::string ShenxingBody(const std::string& photo_b64) {
  // About 1 KB without a photo, like a real push.
  return R"({"device_name":"Lobby entrance","server_verify":0,"clock_status":"","qr_code":"","fail_reason":0,)"
         R"("liveness_score":98.1,"recognition_score":92.7,"device_sn":"SX2023110001","verification_mode":1,)"
         R"("device_ip":"10.0.0.5","device_token":")" +
         std::string(400, 't') +
         R"(","json_flag":"1","floors":"","temperature":36.5,"timestamp":1700000000123,"mask_type":0,)"
         R"("verification_type":1,"person_name":"Anna Maria de Souza","vip":0,"idcard_number":"","device_addr":"Gate 1",)"
         R"("liveness_type":1,"card_number":"","temperature_type":0,"recognition_type":1,"person_id":"p-1",)"
         R"("pass_type":1,"photo":")" +
         photo_b64 + R"(","person_code":"E-1","background_photo":""})";
}

void EventsPhase(int seconds, int connections, const std::vector<double>& rates_of_raw) {
  // The broker is configured with max_queued_messages 0 so that messages queued for the subscriber
  // are not capped.
  norvane::testing::MosquittoBroker broker({"max_queued_messages 0"});
  // The Counter's subscription on the same broker counts both the raw reference lines and the
  // gateway's event records.
  Counter counter(broker.port(), "#");  // raw lines and event records, told apart by topic

  // Raw reference: libmosquitto's own client publishing QoS 1 lines.
  const long raw_n = 50000;
  double raw_rate = 0;
  {
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -q 1 -t bench/raw -l";
    std::string line(900, 'x');
    auto start = Clock::now();
    // mosquitto_pub -l publishes each line read from stdin as one message. pclose waits for it to
    // exit, so raw_rate covers its whole run. For example, 50000 lines in 2.5 s gives 20000 msg/s.
    FILE* p = popen(cmd.c_str(), "w");
    for (long i = 0; i < raw_n; ++i) std::fprintf(p, "%ld %s\n", i, line.c_str());
    pclose(p);
    raw_rate = raw_n / std::chrono::duration<double>(Clock::now() - start).count();
    // Waits up to 30 s. raw_arrived then records how many lines actually reached the subscriber,
    // possibly fewer than were sent.
    WaitFor([&] { return counter.raw >= raw_n; }, 30000ms);
  }
  long raw_arrived = counter.raw.load();

  Gateway gw({{"MQTT_BROKER_ADDRESS", "127.0.0.1"}, {"MQTT_BROKER_PORT", std::to_string(broker.port())},
              {"MQTT_CLIENT_ID", "bench-gateway"}, {"CORE_API_BASE_URL", "http://127.0.0.1:9"}});
  TempDir scripts;
  std::string body = ShenxingBody("");
  // Only double quotes are escaped so the body fits inside a Lua string literal. The body contains
  // no backslashes or newlines.
  std::string escaped = std::regex_replace(body, std::regex(R"(")"), R"(\")");
  scripts.Write("post.lua", "wrk.method = \"POST\"\nwrk.body = \"" + escaped +
                                "\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");
  // Read before the sampler starts, so this is the thread count at rest.
  long threads_before = ProcField(gw.pid(), "Threads:");
  PeakSampler sampler(gw.pid());
  double cpu_before = CpuMicros(gw.pid());
  auto start = Clock::now();
  WrkResult w = Wrk("http://127.0.0.1:" + std::to_string(gw.port) + "/third-party/megvii/shenxing/face-recognition/dev-1",
                    connections, seconds, scripts.File("post.lua"));
  // wrk leaves its last requests unanswered on its side; the gateway's access log counts
  // every event it accepted.
  auto accepted_at_gateway = [&] {
    std::string out = gw.process->Stdout();
    long n = 0;
    // Each "| 200 |" in the gateway's stdout counts one accepted event. The search moves on one
    // character past each match.
    for (size_t p = 0; (p = out.find("| 200 |", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // The pause lets the gateway's last access-log lines reach stdout before they are counted.
  std::this_thread::sleep_for(500ms);
  long accepted = accepted_at_gateway();
  bool all = WaitFor([&] { return counter.count >= accepted; }, 120000ms);
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate runs from wrk's start to the last arrival, so drain time is included. For example,
  // 60000 events in 12 s gives 5000 msg/s.
  double rate = counter.count / total;
  // max(1, ...) avoids a division by zero when nothing arrived.
  double cpu_per_event = (CpuMicros(gw.pid()) - cpu_before) / double(std::max<long>(1, counter.count.load()));

  std::printf("\n[events] broker raw QoS 1 (mosquitto_pub -l, %ld x ~900 B): %.0f msg/s, arrived %ld\n", raw_n,
              raw_rate, raw_arrived);
  std::printf("[events] gateway: wrk %d connections %d s: %ld requests answered (%.0f/s), %ld non-2xx, p50 %.2f ms, "
              "p99 %.2f ms\n",
              connections, seconds, w.requests, w.rps, w.non2xx, w.p50_ms, w.p99_ms);
  std::printf("[events] published and acknowledged at the subscriber: %ld of %ld accepted in %.1f s = %.0f msg/s (%.2f of raw), "
              "lost %ld%s\n",
              counter.count.load(), accepted, total, rate, rate / raw_rate, accepted - counter.count.load(),
              all ? "" : " (timed out waiting)");
  std::printf("[events] gateway threads %ld at rest, peak %ld; peak RSS %.1f MiB; gateway CPU %.0f us per event\n",
              threads_before, sampler.threads(), sampler.rss_mib(), cpu_per_event);
  std::fflush(stdout);

  // The same events offered at fixed shares of the raw rate.
  for (double rate_of_raw : rates_of_raw) {
    // For example, a raw rate of 20000/s at a share of 0.8 offers 16000/s.
    const double offered = raw_rate * rate_of_raw;
    // The counter and the access log accumulate across wrk and each paced round, so baselines
    // taken here make this round count only its own events.
    const long count_before = counter.count.load(), accepted_before = accepted_at_gateway();
    auto paced_start = Clock::now();
    PacedResult pr = PacedLoad(gw.port, "/third-party/megvii/shenxing/face-recognition/dev-1", body, offered,
                               connections, seconds);
    std::this_thread::sleep_for(500ms);
    long paced_accepted = accepted_at_gateway() - accepted_before;
    bool paced_all = WaitFor([&] { return counter.count - count_before >= paced_accepted; }, 120000ms);
    long paced_arrived = counter.count.load() - count_before;
    double paced_total = std::chrono::duration<double>(Clock::now() - paced_start).count();
    std::printf("[events] fixed rate %.0f/s (%.2f of raw), %d connections, %d s: %ld offered, %ld sent (the rest "
                "still waiting for a free connection at the end), %ld answered (%ld 200), answer from due time "
                "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                offered, rate_of_raw, connections, seconds, pr.offered, pr.due, pr.answered, pr.ok, pr.p50_ms, pr.p99_ms,
                pr.max_ms);
    // The sampler is never reset, so the peaks printed here cover the whole phase so far, wrk
    // included.
    std::printf("[events] fixed rate: %ld of %ld accepted arrived in %.1f s = %.0f msg/s (%.2f of raw), lost %ld%s; "
                "gateway threads peak %ld, peak RSS %.1f MiB\n",
                paced_arrived, paced_accepted, paced_total, paced_arrived / paced_total,
                paced_arrived / paced_total / raw_rate, paced_accepted - paced_arrived,
                paced_all ? "" : " (timed out waiting)", sampler.threads(), sampler.rss_mib());
    std::fflush(stdout);
  }
}

void NoopPhase(int seconds, int connections) {
  // The gateway runs with MQTT disabled, so this measures only the HTTP path.
  Gateway gw({{"MQTT_ENABLED", "false"}, {"CORE_API_BASE_URL", "http://127.0.0.1:9"}});
  TempDir nginx_dir;
  int nginx_port = norvane::testing::FreePort();
  // Pid, logs and all temp paths point into nginx_dir, so nginx writes nothing outside it. "daemon
  // off" keeps it in the foreground as the child process.
  nginx_dir.Write("nginx.conf", "worker_processes 1;\ndaemon off;\npid " + nginx_dir.File("nginx.pid") +
                                    ";\nerror_log " + nginx_dir.File("error.log") +
                                    ";\nevents { worker_connections 1024; }\nhttp {\n  access_log " +
                                    nginx_dir.File("access.log") + ";\n  client_body_temp_path " + nginx_dir.path() +
                                    ";\n  proxy_temp_path " + nginx_dir.path() + ";\n  fastcgi_temp_path " +
                                    nginx_dir.path() + ";\n  uwsgi_temp_path " + nginx_dir.path() +
                                    ";\n  scgi_temp_path " + nginx_dir.path() + ";\n  server {\n    listen 127.0.0.1:" +
                                    std::to_string(nginx_port) + ";\n    location / { return 200; }\n  }\n}\n");
  ChildProcess nginx({"nginx", "-c", nginx_dir.File("nginx.conf"), "-p", nginx_dir.path()});
  // If nginx does not listen within 5 s, its stderr is printed and the phase is skipped; gw is
  // shut down on return.
  if (!norvane::testing::WaitForPort(nginx_port, 5000ms)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.Stderr().c_str());
    return;
  }
  std::string gw_url = "http://127.0.0.1:" + std::to_string(gw.port) + "/no/such/route";
  std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/";
  std::printf("\n[noop] wrk -t2 -c%d -d%ds, alternating; both servers write an access log\n", connections, seconds);
  // Alternating nginx and gateway runs over two rounds spreads any drift in the machine across
  // both servers.
  for (int round = 0; round < 2; ++round) {
    WrkResult n = Wrk(nginx_url, connections, seconds);
    // A sampler is created for each round, so its peaks cover only that round's gateway run.
    PeakSampler sampler(gw.pid());
    WrkResult g = Wrk(gw_url, connections, seconds);
    std::printf("[noop] round %d: nginx return 200: %.0f req/s (p99 %.2f ms) | gateway 404: %.0f req/s (p99 %.2f ms) "
                "= %.2f of nginx; gateway threads %ld, RSS %.1f MiB\n",
                round + 1, n.rps, n.p99_ms, g.rps, g.p99_ms, g.rps / n.rps, sampler.threads(), sampler.rss_mib());
  }
  // SIGQUIT asks nginx to shut down gracefully.
  nginx.Signal(SIGQUIT);
  nginx.Wait(5000ms);
}

void SlowPhase(int events, int delay_ms, int workers) {
  // A core whose upload API answers after `delay_ms`; access records are taken at once.
  httplib::Server core;
  // 256 threads let up to 256 uploads sleep at the same time. With fewer, uploads would queue in
  // the core and add to the delay.
  core.new_task_queue = [] { return new httplib::ThreadPool(256); };
  std::atomic<long> uploads{0}, records{0}, with_path{0};
  core.Post("/api/system/public/files/upload", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The counter gives each upload a distinct filePath.
    long n = ++uploads;
    res.set_content(R"({"success":true,"message":"ok","data":{"filePath":"tenants/t/images/faces/captures/)" +
                        std::to_string(n) + R"(.jpg"}})",
                    "application/json");
  });
  core.Post("/api/public/access-scan", [&](const httplib::Request& req, httplib::Response& res) {
    ++records;
    // A record counts as having its image unless its body holds an empty captureImagePath.
    if (req.body.find(R"("captureImagePath":"")") == std::string::npos) ++with_path;
    res.set_content(R"({"success":true})", "application/json");
  });
  // Binds a free loopback port first, so the port is known before the gateway is configured;
  // serving runs on core_thread.
  int core_port = core.bind_to_any_port("127.0.0.1");
  std::thread core_thread([&] { core.listen_after_bind(); });

  Gateway gw({{"MQTT_ENABLED", "false"}, {"CORE_API_BASE_URL", "http://127.0.0.1:" + std::to_string(core_port)},
              {"UPLOAD_STORAGE_DRIVER", "core"}, {"EVENT_FORWARD_WORKERS", std::to_string(workers)}});
  // A deterministic 20 KiB photo. Base64 turns it into about 27 KiB of JSON per event.
  std::string photo(20 * 1024, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 31);
  std::string body = ShenxingBody(norvane::Base64Encode(photo));

  long threads_before = ProcField(gw.pid(), "Threads:");
  PeakSampler sampler(gw.pid());
  std::vector<double> latencies;
  std::mutex mu;
  std::atomic<long> ok{0}, overflow{0}, other{0};
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < 10; ++c)
    senders.emplace_back([&] {
      // Each request gets a 10 s limit; a timeout has no response and so counts under other.
      norvane::HttpClient client(norvane::Duration(10s));
      std::string url = "http://127.0.0.1:" + std::to_string(gw.port) + "/third-party/megvii/shenxing/face-recognition/d";
      // The shared counter is post-incremented, so exactly `events` posts go out across the 10
      // threads.
      while (next++ < events) {
        auto t0 = Clock::now();
        auto r = client.Post(url, body, {{"Content-Type", "application/json"}});
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        {
          // latencies is shared by all sender threads, so appends are locked.
          std::lock_guard lock(mu);
          latencies.push_back(ms);
        }
        // 200 counts as ok and 503 as overflow; anything else, including no response, counts as
        // other.
        if (r && r->status == 200) ++ok;
        else if (r && r->status == 503) ++overflow;
        else ++other;
      }
    });
  for (auto& t : senders) t.join();
  double send_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Allows events / workers rounds of the store delay plus slack. For example, 5000 * (1000 / 100
  // + 4) + 30000 gives 100000 ms.
  bool all = WaitFor([&] { return records >= ok; }, std::chrono::milliseconds(delay_ms * (events / workers + 4) + 30000));
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };

  std::printf("\n[slow] %d photo events (20 KiB each) from 10 connections; store answers after %d ms; "
              "EVENT_FORWARD_WORKERS=%d\n",
              events, delay_ms, workers);
  std::printf("[slow] sent in %.2f s: %ld answered 200, %ld answered 503 (overflow), %ld other; answer p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms\n",
              send_s, ok.load(), overflow.load(), other.load(), pct(0.5), pct(0.99), latencies.empty() ? 0 : latencies.back());
  std::printf("[slow] delivered %ld records (%ld with their stored image) after %.1f s%s\n", records.load(),
              with_path.load(), total, all ? "" : " (timed out waiting)");
  std::printf("[slow] gateway threads %ld at rest, peak %ld; peak RSS %.1f MiB\n", threads_before, sampler.threads(),
              sampler.rss_mib());
  // The server must be stopped before the join, or core_thread would never finish. A joinable
  // std::thread destroyed at scope end would call std::terminate.
  core.stop();
  core_thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, connections = 50, photo_events = 1000, delay_ms = 5000, workers = 100;
  std::vector<double> rates_of_raw{0.8};
  std::string phases = "events,noop,slow";
  // Arguments are read as key/value pairs. Unknown keys are ignored, as is a trailing key with no
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") seconds = std::stoi(v);
    else if (k == "--connections") connections = std::stoi(v);
    else if (k == "--photo-events") photo_events = std::stoi(v);
    else if (k == "--store-delay-ms") delay_ms = std::stoi(v);
    else if (k == "--workers") workers = std::stoi(v);
    else if (k == "--phases") phases = v;
    else if (k == "--rate-of-raw") {
      // Splits on commas, so "0.8,0.4" gives {0.8, 0.4}.
      rates_of_raw.clear();
      for (size_t p = 0; p < v.size();) {
        size_t e = v.find(',', p);
        if (e == std::string::npos) e = v.size();
        rates_of_raw.push_back(std::stod(v.substr(p, e - p)));
        p = e + 1;
      }
    }
    else if (k == "--gateway") gateway_program = v;
  }
  // Phases are matched as substrings and always run in the order events, noop, slow, whatever
  // order --phases lists them in.
  if (phases.find("events") != std::string::npos) EventsPhase(seconds, connections, rates_of_raw);
  if (phases.find("noop") != std::string::npos) NoopPhase(seconds, connections);
  if (phases.find("slow") != std::string::npos) SlowPhase(photo_events, delay_ms, workers);
  return 0;
}
