// A settings world (ConfigFiles) whose [SimConnect] section points an open at
// a TCP test peer on 127.0.0.1, listening before each test starts.
#pragma once

#include <memory>

#include "support/config_files.h"
#include "support/test_peer.h"

namespace orv::test {

class TcpPeerSettings : public ConfigFiles {
 protected:
  void SetUp() override {
    ConfigFiles::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = TestPeer::ListenTcp(false);
    ASSERT_TRUE(peer_);
    Put(Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer_->Service() + "\n");
  }
  std::unique_ptr<TestPeer> peer_;
};

}  // namespace orv::test
