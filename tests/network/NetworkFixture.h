// The network module on the tests' start-up: a headless window system, the run-time table, the settable clock, a
// log without time stamps in the test's folder, and loopback peers that connect and are accepted.
#pragma once

#include <gtest/gtest.h>

#include "../support/LogText.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvWinApi.h"
#include "NetworkTestStartUp.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowTest.h"

namespace nettest {

class NetworkFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    K_TestApplyAbsentModulesText("");
    K_TestInstallClock();
    ASSERT_EQ(LoadWinApiTable(), 0);
    char folder[K_MAX_PATH];
    ASSERT_NE(K_GetCurrentDirectoryA(sizeof folder, folder), 0u);
    ASSERT_EQ(SetLogDirectory(folder), 0);
    SetLogNoTimeStamp(1);
    ASSERT_EQ(InitializeLog(), 0);
    K_TestClearWinSockFailures();
  }

  void TearDown() override {
    StopTestNetwork();
    for (int fd : peers) close(fd);
    K_TestClearWinSockFailures();
    K_TestClearHeapFailure();
    ReleaseWinApiTable();
    K_TestApplyAbsentModulesText("");
    K_TestRemoveClock();
    KWindowTest_Reset("headless");
  }

  void Start(NetworkStartOptions options = {}) {
    family = options.family;
    ASSERT_EQ(StartTestNetwork(options), 0);
  }

  // Ends the network and closes the peers, for a case table that starts it once a case.
  void Stop() {
    StopTestNetwork();
    for (int fd : peers) close(fd);
    peers.clear();
  }

  // A peer that connects; the handle the engine accepted for it (-1 when none came).
  int Connect(int* peer) {
    const size_t before = LiveConnections().size();
    *peer = ConnectPeer(family, TestNetworkPort());
    EXPECT_GE(*peer, 0);
    peers.push_back(*peer);
    if (!StepUntil([&] { return LiveConnections().size() > before; })) return -1;
    return LiveConnections().front();
  }

  // `count` peers that connect, their accepted handles in `handles` and their sockets in `fds`.
  void ConnectPeers(int count, std::vector<int>* handles, std::vector<int>* fds) {
    for (int i = 0; i < count; ++i) {
      int peer = -1;
      handles->push_back(Connect(&peer));
      fds->push_back(peer);
      ASSERT_NE(handles->back(), -1);
    }
  }

  // Steps until the connection's received total reaches `total`.
  bool ReceiveTotal(int handle, std::int64_t total) {
    return StepUntil([&] {
      NetworkHandleRecord* r = Connection(handle);
      return r != nullptr && r->ReceivedTotal >= total;
    });
  }

  std::string Taken(int handle, int size) {
    std::string data(static_cast<size_t>(size), '\0');
    EXPECT_TRUE(TakeReceived(handle, data.data(), size));
    return data;
  }

  int family = K_AF_INET;
  std::vector<int> peers;
};

}  // namespace nettest
