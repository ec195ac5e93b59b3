/*
 * Acts as the card side of the vpcd protocol over TCP. Every frame is a two-byte big-endian length
 * followed by its payload. run_vpcd loops connect, serve and disconnect, with each connection
 * being one insertion of the card. serve decodes one-byte control messages and otherwise passes
 * APDUs to Card::transmit. The `stop` and `removed` flags are checked between short polls and
 * sleeps, so they take effect within about POLL_MS.
 */
#include "tools/cardsim/vpcd.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace og::cardsim {

namespace {

// This poll timeout bounds how long a blocked read takes to notice `stop` or `removed`.
constexpr int POLL_MS = 100;

// Owns one descriptor and closes it on reset or destruction. It cannot be copied, so no descriptor
// is ever closed twice.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Tries each resolved address in turn until one connects. Returns -1 when resolution or every
// connect fails.
int connect_to(const VpcdOptions& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd >= 0) {
    int one = 1;
    // Frames are a few bytes each, so Nagle batching is turned off to send them at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Reads exactly n bytes; false on end of stream, error, or stop.
// vpcd writes a frame's length and payload separately; a delayed ACK of the first write
// stalls the second for ~40 ms on every exchange. The kernel clears the flag again after
// some traffic, so it is set before every wait.
void ack_at_once(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A poll timeout returns 0 and just loops, which is how `stop` and `removed` get rechecked every
// POLL_MS.
bool read_exact(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop, const std::atomic<bool>& removed) {
  size_t got = 0;
  while (got < n) {
    if (stop || removed) return false;
    ack_at_once(fd);
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, POLL_MS);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    // recv returning 0 means vpcd closed the connection.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(r);
    ack_at_once(fd);
  }
  return true;
}

bool send_frame(int fd, ByteView payload) {
  // The header carries the length big-endian, e.g. 258 bytes gives 01 02.
  Bytes frame{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  append(frame, payload);
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    const ssize_t r = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(r);
  }
  return true;
}

// Sleeps in 20 ms steps so that `stop` cuts the wait short.
void sleep_unless_stopped(unsigned ms, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Closed covers end of stream, I/O errors and stop or removal. Dropped means the card gave an
// empty answer, which run_vpcd treats as a removal followed by reinsertion after reinsert_ms.
enum class SessionEnd { Closed, Dropped };

// Serves one connection (one insertion of the card) until it ends.
SessionEnd serve(Card& card, int fd, const std::atomic<bool>& stop, const std::atomic<bool>& removed) {
  for (;;) {
    uint8_t header[2];
    if (!read_exact(fd, header, 2, stop, removed)) return SessionEnd::Closed;
    Bytes payload(static_cast<size_t>(header[0] << 8 | header[1]));
    if (!payload.empty() && !read_exact(fd, payload.data(), payload.size(), stop, removed)) return SessionEnd::Closed;
    // One-byte payloads are control messages: 00 power off, 01 power on, 02 reset, and 04 asks for
    // the ATR, the only one that gets a reply.
    if (payload.size() == 1) {
      switch (payload[0]) {
        case 0x00: card.power_off(); break;
        case 0x01: card.power_on(); break;
        case 0x02: card.reset(); break;
        case 0x04:
          if (!send_frame(fd, card.atr())) return SessionEnd::Closed;
          break;
        default: break;  // unknown control messages are ignored, as vpcd expects no answer
      }
      continue;
    }
    const Bytes answer = card.transmit(payload);
    if (answer.empty()) return SessionEnd::Dropped;
    if (!send_frame(fd, answer)) return SessionEnd::Closed;
  }
}

}  // namespace

int run_vpcd(Card& card, const VpcdOptions& options, const std::atomic<bool>& stop, const std::atomic<bool>& removed) {
  Socket sock;
  bool waiting_logged = false;
  while (!stop) {
    // While removed, no connection is attempted, so vpcd sees no card.
    if (removed) {
      sleep_unless_stopped(POLL_MS, stop);
      continue;
    }
    sock.reset(connect_to(options));
    if (!sock.open()) {
      // The waiting message is printed once per spell of failed attempts and rearmed after a
      // successful connect.
      if (!waiting_logged) {
        fmt::print(stderr, "og-cardsim: waiting for vpcd on {}:{}\n", options.host, options.port);
        waiting_logged = true;
      }
      sleep_unless_stopped(200, stop);
      continue;
    }
    waiting_logged = false;
    // The card is powered off before and after each session, so every insertion starts unpowered.
    card.power_off();
    card.record_event("inserted");
    fmt::print(stderr, "og-cardsim: card inserted ({}:{})\n", options.host, options.port);
    const SessionEnd end = serve(card, sock.fd(), stop, removed);
    sock.close();
    card.power_off();
    card.record_event("removed");
    fmt::print(stderr, "og-cardsim: card removed\n");
    if (end == SessionEnd::Dropped) sleep_unless_stopped(options.reinsert_ms, stop);
    else if (!stop && !removed) sleep_unless_stopped(200, stop);  // vpcd went away: retry later
  }
  // Returns 0 only once `stop` is set. Connection failures never end the loop.
  return 0;
}

}  // namespace og::cardsim
