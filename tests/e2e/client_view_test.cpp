// The live connection table of a client whose standard output is a
// terminal (a pseudo-terminal here).

#include <string>
#include <thread>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

constexpr std::string_view kErase = "\x1b[1A\x1b[2K";

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ClientView, DrawsTheTableBelowTheLogOnATerminal) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url(), {.stdoutPty = true})) << client.proc.All();
  ASSERT_TRUE(client.proc.WaitFor("TARGETs")) << client.proc.All();

  // The lines before the view was installed went to standard error; from
  // then on the log is on the terminal, with the table below it. The line
  // format was chosen at the first line, written to a pipe: plain.
  std::string out = client.proc.Out();
  const auto listening = out.find(kClientListening);
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_NE(out.rfind("level=info msg=", listening), std::string::npos) << out;
  const auto header = out.find("TARGETs", listening);
  ASSERT_NE(header, std::string::npos) << out;
  EXPECT_NE(out.find("TOTAL", header), std::string::npos) << out;
  EXPECT_EQ(client.proc.Err().find(kClientListening), std::string::npos) << client.proc.Err();

  TargetServer echo(Echo);
  const std::string row = "127.0.0.1:" + std::to_string(echo.Port());
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);
  ASSERT_TRUE(client.proc.WaitFor(row)) << client.proc.Out();

  // The redraw erased the block drawn before (header and total: 2 lines)
  // and drew header, the row and the total.
  out = client.proc.Out();
  const auto rowAt = out.find(row);
  const auto erase = out.rfind(std::string(kErase) + std::string(kErase), rowAt);
  ASSERT_NE(erase, std::string::npos) << out;
  const std::string block = out.substr(erase);
  EXPECT_NE(block.find("TARGETs"), std::string::npos) << block;
  EXPECT_NE(block.find(row + "     1"), std::string::npos) << block;
  EXPECT_NE(block.find("TOTAL"), std::string::npos) << block;
  // The connection itself is not logged while the view is up.
  EXPECT_EQ(out.find("new proxy connection"), std::string::npos) << out;

  const std::size_t before = count(out, "TARGETs");
  local.reset();
  // A redraw without the row: three lines are erased.
  for (int i = 0; i < 200 && count(client.proc.Out(), "TARGETs") == before; ++i)
    std::this_thread::sleep_for(10ms);
  out = client.proc.Out();
  ASSERT_GT(count(out, "TARGETs"), before) << out;
  const auto last = out.rfind("TARGETs");
  EXPECT_EQ(out.substr(last).find(row), std::string::npos) << out.substr(last);
  EXPECT_NE(out.rfind(std::string(kErase) + std::string(kErase) + std::string(kErase), last),
            std::string::npos);

  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
  // On the way out the table (header and total) is erased and not drawn
  // again: what stays on the screen is the log.
  out = client.proc.Out();
  const auto lastTable = out.rfind("TARGETs");
  EXPECT_NE(out.find(std::string(kErase) + std::string(kErase), lastTable), std::string::npos)
      << out.substr(lastTable);
}

// A terminal that reports no size gets the log lines without a table.
TEST(ClientView, NoTableOnATerminalWithoutRows) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url(), {.stdoutPty = true, .ptyRows = 0, .ptyCols = 0}))
      << client.proc.All();
  TargetServer echo(Echo);
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  // The connection is in the table by the time the server answers it.
  ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);
  local.reset();
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
  const std::string out = client.proc.Out();
  EXPECT_EQ(out.find("TARGETs"), std::string::npos) << out;
  EXPECT_EQ(out.find(kErase), std::string::npos) << out;
  EXPECT_NE(out.find(kClientListening), std::string::npos) << out;
}

}  // namespace
}  // namespace burrow::e2e
