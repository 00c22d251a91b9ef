// How the HTTP server ends one of its connections when it stops. The connection's task fills it
// in as it goes: how to close the TCP connection under whatever runs on it, and, for HTTP/2, how
// to stop taking streams. A connection that leaves the server (an HTTP/1.1 connection upgraded to
// a sync WebSocket) clears it, and the server's stop no longer touches it. Thread-safe: the
// server stops from its own task while the connection runs on another.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace zelto::transport_websocket::http {

class ConnectionControl {
 public:
  void set_close(std::function<void()> close) {
    std::lock_guard lk(mu_);
    if (!left_) close_ = std::move(close);
  }
  // `drain` stops taking streams and says whether sync WebSocket streams are open, which the
  // connection then goes on carrying without the server.
  void set_drain(std::function<bool()> drain) {
    std::lock_guard lk(mu_);
    if (!left_) drain_ = std::move(drain);
  }
  // The connection is no longer the server's to end.
  void leave() {
    std::function<void()> close;
    std::function<bool()> drain;
    std::lock_guard lk(mu_);
    left_ = true;
    close = std::exchange(close_, nullptr);
    drain = std::exchange(drain_, nullptr);
  }

  // The server stops: true when the connection lives on by itself (it carries sync WebSockets,
  // or it has left the server), false when it was closed and its task is to be ended.
  bool stop() {
    std::function<void()> close;
    std::function<bool()> drain;
    {
      std::lock_guard lk(mu_);
      if (left_) return true;
      close = std::exchange(close_, nullptr);
      drain = std::exchange(drain_, nullptr);
    }
    if (drain && drain()) return true;
    if (close) close();
    return false;
  }

 private:
  std::mutex mu_;
  bool left_ = false;
  std::function<void()> close_;
  std::function<bool()> drain_;
};

}  // namespace zelto::transport_websocket::http
