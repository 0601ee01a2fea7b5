// The visorlab program as users start it: command line, data files found from any working
// directory, and a clean stop on SIGTERM and Ctrl-C.
#include <csignal>

#include <gtest/gtest.h>

#include "live_server.h"
#include "model/protocol.h"
#include "program_runner.h"
#include "server/test_client.h"

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;

TEST(Program, InvalidGuiModeExitsWithStatusOne) {
  TempWorkDir dir("visorlab-program-gui");
  ProgramRunner program({"--gui", "tk", "sideways"}, (dir.path() / "out.txt").string());
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait_exit(10s), 1);
  EXPECT_NE(program.output().find("Error: Invalid GUI mode 'sideways'. Valid: tk, web, none"), std::string::npos);
}

TEST(Program, ServesPhonesAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempWorkDir dir("visorlab-program-signal");
    const int port = free_port();
    ProgramRunner program({"--gui", "none", "--host", "127.0.0.1", "--port", std::to_string(port)},
                          (dir.path() / "out.txt").string());
    ASSERT_TRUE(program.wait_for_output("Headless", 10s)) << program.output();
    {
      WsTestClient phone(static_cast<std::uint16_t>(port), "/ws");
      // The cache report lists the stock fonts, found beside the program.
      phone.send_binary(from_hex("010900"));
      int caches = 0;
      std::optional<WsMessage> report;
      for (int i = 0; i < 60 && caches < 2; ++i) {
        report = phone.read(3s);
        if (!report) break;
        if (report->binary && report->data[0] == IN_OPCODE_CACHE_STATUS) ++caches;
      }
      ASSERT_EQ(caches, 2) << "the greeting's report and the requested one";
      EXPECT_EQ(report->data[2], 3) << "calibration entry and two stock fonts";
    }
    const auto start = std::chrono::steady_clock::now();
    program.signal(sig);
    EXPECT_EQ(program.wait_exit(5s), 0) << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // generous: the goal is well under a second
  }
}
