#ifndef KIV_TRANSPORT_TEST_RELAYED_CONN_H_
#define KIV_TRANSPORT_TEST_RELAYED_CONN_H_

// Tests only: an in-memory connection that says it came through the relay.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "net/conn.h"
#include "net/pipe.h"
#include "transport/relay_probe.h"

namespace kiv::transport::testing {

// One end of a pipe whose other end nobody uses, relayed for the announced
// viewer key.
class RelayedConn final : public net::Conn, public RelayPeerProbe {
 public:
  explicit RelayedConn(std::string announced) : announced_(std::move(announced)) {
    auto [a, b] = net::Pipe();
    conn_ = std::move(a);
    other_ = std::move(b);
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "via 127.0.0.1"; }
  std::string RelayPeer() const override { return announced_; }

 private:
  std::string announced_;
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<net::Conn> other_;
};

}  // namespace kiv::transport::testing

#endif  // KIV_TRANSPORT_TEST_RELAYED_CONN_H_
