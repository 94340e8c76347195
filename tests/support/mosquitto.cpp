/*
 * Runs three kinds of loopback test peer. MosquittoBroker writes a config into its temporary
 * directory and runs the broker as a child process. SilentListener parks every accepted socket on
 * a background thread. PubackDropProxy relays MQTT traffic packet by packet between each client
 * and a fresh upstream connection, altering some broker replies. Proxy threads share stop_, the
 * counters and the socket list guarded by mu_.
 */
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace norvane::testing {

using namespace std::chrono_literals;

namespace {

// Port 0 makes the kernel pick a free port, which getsockname reads back into `port`; the
// descriptor returned is already listening.
int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 64);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts with a short poll so a stop flag is seen.
int AcceptWithStop(int fd, const std::atomic<bool>& stop) {
  // Polls in 50 ms slices, so once `stop` is set it returns -1 within about that long and the
  // owner's join can finish.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) return accept(fd, nullptr, nullptr);
  }
  return -1;
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE, which
    // would end the test program.
    ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One MQTT control packet: fixed header, remaining length, body.
bool ReadPacket(int fd, std::string& packet) {
  packet.clear();
  char c;
  if (!ReadFull(fd, &c, 1)) return false;
  packet += c;
  size_t length = 0, shift = 0;
  // The remaining length is base-128, low group first, at most four bytes, with the high bit
  // meaning more follows: 0xC1 0x02 gives 0x41 + (2 << 7) = 321. Every byte read stays in `packet`
  // so it is forwarded unchanged.
  for (int i = 0; i < 4; ++i) {
    if (!ReadFull(fd, &c, 1)) return false;
    packet += c;
    length |= static_cast<size_t>(c & 0x7f) << shift;
    shift += 7;
    if ((c & 0x80) == 0) break;
  }
  size_t head = packet.size();
  packet.resize(head + length);
  return length == 0 || ReadFull(fd, packet.data() + head, length);
}

}  // namespace

// ---- MosquittoBroker ----

MosquittoBroker::MosquittoBroker(std::vector<std::string> extra_config, int port)
    : port_(port > 0 ? port : FreePort()) {
  // The port is fixed here, so Restart brings the broker back on the same port; with persistence
  // off each run starts without state from an earlier one.
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                     "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  for (const auto& line : extra_config) conf += line + "\n";
  dir_.Write("mosquitto.conf", conf);
  Start();
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Start() {
  if (child_) return true;
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.File("mosquitto.conf")});
  return WaitForPort(port_, 5s);
}

void MosquittoBroker::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (child_->Wait(5s) < 0) {
    child_->Signal(SIGKILL);
    child_->Wait(2s);
  }
  // The log is read before the ChildProcess goes away, because its destructor deletes the captured
  // output files.
  last_log_ = child_->Stderr();
  child_.reset();
}

bool MosquittoBroker::Restart() {
  Stop();
  return Start();
}

std::string MosquittoBroker::Log() const { return child_ ? child_->Stderr() : last_log_; }

// ---- SilentListener ----

SilentListener::SilentListener() {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = AcceptWithStop(fd_, stop_);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      clients_.push_back(c);  // kept open, never read or answered
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  thread_.join();
  close(fd_);
  for (int c : clients_) close(c);
}

// ---- PubackDropProxy ----

PubackDropProxy::PubackDropProxy(int upstream_port, int drop_first, bool refuse_subscriptions)
    : upstream_port_(upstream_port), drop_first_(drop_first), refuse_subscriptions_(refuse_subscriptions) {
  fd_ = ListenLoopback(port_);
  accept_thread_ = std::thread([this] { Accept(); });
}

PubackDropProxy::~PubackDropProxy() {
  stop_ = true;
  // Joining the accept thread first means no socket or pump thread is added during the teardown
  // below.
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down makes each pump's blocking read return, so the joins can complete.
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int s : sockets_) close(s);
  close(fd_);
}

void PubackDropProxy::Accept() {
  while (!stop_) {
    int client = AcceptWithStop(fd_, stop_);
    if (client < 0) continue;
    int broker = DialLoopback(upstream_port_);
    if (broker < 0) {
      close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    sockets_.push_back(broker);
    threads_.emplace_back([this, client, broker] { Pump(client, broker, true); });
    threads_.emplace_back([this, client, broker] { Pump(broker, client, false); });
  }
}

void PubackDropProxy::Pump(int from, int to, bool from_client) {
  std::string packet;
  while (ReadPacket(from, packet)) {
    int type = (static_cast<unsigned char>(packet[0]) >> 4) & 0x0f;
    if (from_client && type == 3) ++publishes_;
    if (!from_client && type == 4) {
      int dropped = dropped_.load();
      // With drop_first_ = 2 the first two PUBACKs are swallowed and the third is forwarded; a
      // negative value swallows every one.
      if (drop_first_ < 0 || dropped < drop_first_) {
        ++dropped_;
        continue;
      }
    }
    // fetch_sub runs for every SUBACK from the broker, so the counter keeps falling below zero
    // once the withheld count is used up; only a previous value above zero withholds.
    if (!from_client && type == 9 && withhold_subacks_.fetch_sub(1) > 0) continue;
    if (!from_client && type == 9 && refuse_subscriptions_) {
      size_t i = 1;
      while (i < packet.size() && (packet[i] & 0x80)) ++i;
      // Index i stops on the last remaining-length byte, i+1 and i+2 hold the packet id, and later
      // bytes are return codes: for 0x90 0x03 0x00 0x05 0x01, i is 1 and byte 4 becomes 0x80.
      for (size_t k = i + 3; k < packet.size(); ++k) packet[k] = static_cast<char>(0x80);  // after the packet id
    }
    if (!WriteFull(to, packet.data(), packet.size())) break;
  }
  // Closing both sockets makes the opposite pump's read fail too, so one side ending ends the
  // whole link.
  shutdown(to, SHUT_RDWR);
  shutdown(from, SHUT_RDWR);
}

}  // namespace norvane::testing
