/*
 * Runs a loopback TCP server on one background thread. The constructor binds and listens before it
 * starts that thread, so a client can connect as soon as the object exists. The thread polls a
 * wake pipe, the listening socket and the clients, appends what it reads to one string shared
 * under a mutex, and signals a condition variable on which tests wait. Destruction wakes the
 * thread through the pipe and joins it before closing any descriptor.
 */
#pragma once

// A collector stand-in for the tests: accepts TCP connections on 127.0.0.1
// and keeps every byte it reads, or accepts and never reads (a silent
// collector), or closes each connection after its first read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class LineListener {
 public:
  enum class Mode { kRead, kSilent, kCloseAfterRead };

  explicit LineListener(std::uint16_t port = 0, Mode mode = Mode::kRead) : mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen() because accepted sockets take their receive buffer size from the
    // listening one.
    if (mode == Mode::kSilent) {
      // Small buffers fill soon: the sender then blocks on its writes.
      const int small = 4096;
      ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 64) != 0) {
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    // With port 0 the kernel picks a free port, so the bound address is read back to learn which.
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    // Started last: Loop() uses the listening socket and the pipe without a lock.
    thread_ = std::thread([this] { Loop(); });
  }

  ~LineListener() {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
    // After the join nothing else touches clients_, so it needs no lock here.
    thread_.join();
    for (const int fd : clients_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  int Closed() const { return closed_.load(); }

  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The complete lines received so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = Received();
    std::size_t start = 0;
    // An unfinished tail is left out: "a 1\nb" gives just "a 1".
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(all.substr(start, end - start));
    }
    return lines;
  }

  // Returns false if done still fails at the timeout. done runs with mutex_ held, so it must judge
  // the string it is given and not call Received() or Lines(), which lock the same mutex. An
  // accept alone does not notify: a condition on Accepted() is checked again at the next read,
  // close or timeout.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(received_); });
  }

 private:
  void Loop() {
    std::vector<char> buffer(65536);
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (mode_ != Mode::kSilent) {
        for (const int fd : clients_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          clients_.push_back(fd);
          ++accepted_;
        }
      }
      // Clients start at index 2, after the pipe and the listener. fds is this round's snapshot,
      // so erasing from clients_ below is harmless, and a client just accepted is polled from the
      // next round.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // Zero is the peer's end of stream, negative an error. The bytes are stored before closed_
        // rises, so a test that sees the close finds them in received_.
        if (n <= 0 || mode_ == Mode::kCloseAfterRead) {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
          ++closed_;
        }
        changed_.notify_all();
      }
    }
  }

  Mode mode_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<int> clients_;  // the loop's
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::thread thread_;
};
