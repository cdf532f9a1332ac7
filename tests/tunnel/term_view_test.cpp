/*
 * Checks how log entries and a table of live connections share one terminal: the old table is
 * erased, the entry is written in its place, and the table is drawn again below. Most tests feed a
 * connection record, pass an entry to the view or ask for a redraw, then compare the exact list of
 * writes that reached a capturing output. Because each write is kept apart, the order erase,
 * entry, table and the number of erased lines can be checked directly. Terminal detection and
 * window size come from callbacks, so tests can change them between draws. Later tests run the
 * view behind the logger with several threads, in a child process that exits, and on a real
 * pseudo-terminal.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "base/terminal.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/term_view/log.hpp"
#include "tunnel/term_view/writer.hpp"

namespace burrow::term_view {
namespace {

using tunnel::ConnRecord;
using tunnel::ConnStatus;
using tunnel::NewConnRecord;

// No I/O is done on this number; it is only compared in the terminal check and handed to the size
// callback.
constexpr std::uintptr_t kFakeFd = 7;

// Records every write to the output separately, so tests see what went out
// in one write.
class CaptureOut final : public FdWriter {
 public:
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    // While an error is set nothing is recorded, so a failed write leaves no trace in the captured
    // list.
    if (fail) return {0, fail};
    writes.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  std::uintptr_t Fd() const override { return kFakeFd; }

  std::mutex mu;
  std::vector<std::string> writes;
  Error fail;
};

// An output without a descriptor.
class PlainOut final : public OutStream {
 public:
  WriteResult Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  std::vector<std::string> writes;
};

// Each line takes one pair of escape sequences: cursor up one row, then erase that whole row. This
// relies on the cursor standing just below the block, which holds because each drawn line ends in
// a newline.
std::string clears(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\x1b[1A\x1b[2K";
  return s;
}

// One table line: each cell filled with blanks up to its column width.
std::string row(std::initializer_list<std::pair<std::string, int>> cells) {
  // The width must be at least the text's length, since the subtraction is unsigned. The widths in
  // these tests are the longest cell plus five blanks: "example.com:443" has 15 characters, giving
  // 20, and "CONNECTIONs" has 11, giving 16.
  std::string s;
  for (const auto& [text, width] : cells) {
    s += text;
    s.append(static_cast<std::size_t>(width) - text.size(), ' ');
  }
  return s + "\n";
}

// The flag tells an opened connection from an ended one; the table's count for the address goes up
// or down by one.
ConnStatus start(std::string address) { return {std::move(address), true, 0}; }
ConnStatus end(std::string address) { return {std::move(address), false, 0}; }

class ViewTest : public testing::Test {
 protected:
  ViewTest() {
    // Both callbacks read the fixture's fields at call time, so a test can change the terminal
    // flag or the size after construction and the next draw sees it.
    writer = std::make_shared<Writer>(
        out, [this](std::uintptr_t fd) { return terminal && fd == kFakeFd; });
    view = std::make_shared<ProgressLog>(writer, record, [this](int fd) {
      askedFd = fd;
      terminal::WindowSize size;
      if (sizeFails)
        size.err = Error::New("inappropriate ioctl for device");
      else {
        size.height = height;
        size.width = width;
      }
      return size;
    });
  }

  // Writes made since the last call.
  std::vector<std::string> take() {
    // Swapping leaves the output's list empty, so each check covers only what was written since
    // the previous one. No lock is taken, so this suits single-threaded tests only.
    std::vector<std::string> w;
    w.swap(out->writes);
    return w;
  }

  void entry(std::string_view text) {
    const WriteResult res = view->WriteEntry(text);
    // The reported count covers the entry alone, not the bytes of the erase or the table written
    // with it.
    EXPECT_EQ(res.n, text.size());
    EXPECT_FALSE(res.err) << res.err.Text();
  }

  std::shared_ptr<ConnRecord> record = NewConnRecord();
  std::shared_ptr<CaptureOut> out = std::make_shared<CaptureOut>();
  std::shared_ptr<Writer> writer;
  std::shared_ptr<ProgressLog> view;
  bool terminal = true;
  bool sizeFails = false;
  int height = 24;
  int width = 80;
  // Starts at a value that is neither a descriptor nor -1, because -1 is what the callback
  // receives for an output without a descriptor.
  int askedFd = -2;
};

using Lines = std::vector<std::string>;

TEST_F(ViewTest, EntryAppearsWhereTheTableWasAndTheTableIsRedrawnBelow) {
  record->Update(start("example.com:443"));
  record->Update(start("10.0.0.1:22"));
  record->Update(start("example.com:443"));
  const std::string table = row({{"TARGETs", 20}, {"CONNECTIONs", 16}}) +
                            row({{"10.0.0.1:22", 20}, {"1", 16}}) +
                            row({{"example.com:443", 20}, {"2", 16}}) +
                            row({{"TOTAL", 20}, {"3", 16}});

  // Nothing drawn yet: nothing to erase.
  entry("first entry\n");
  EXPECT_EQ(take(), (Lines{"first entry\n", table}));
  EXPECT_EQ(askedFd, static_cast<int>(kFakeFd));

  entry("second entry\n");
  // Four lines are erased: the header, two addresses and the total.
  EXPECT_EQ(take(), (Lines{clears(4), "second entry\n", table}));
}

// The entry, the header and the total take one line each, which leaves height minus 3 rows for
// addresses. Height 5 with four addresses shows two and reports two hidden, while the total still
// counts all 4. Below height 3 even the total is dropped.
TEST_F(ViewTest, TableFitsTheTerminalHeight) {
  struct Case {
    const char* name;
    int height;
    std::vector<std::string> addresses;
    std::string want;
  };
  const std::string header = row({{"TARGETs", 12}, {"CONNECTIONs", 16}});
  const std::vector<Case> cases = {
      {"no live connections", 24, {}, header + row({{"TOTAL", 12}, {"0", 16}})},
      {"rows fill all but the entry's line", 6, {"a:1", "b:2", "c:3"},
       header + row({{"a:1", 12}, {"1", 16}}) + row({{"b:2", 12}, {"1", 16}}) +
           row({{"c:3", 12}, {"1", 16}}) + row({{"TOTAL", 12}, {"3", 16}})},
      {"rows beyond the height are hidden", 5, {"a:1", "b:2", "c:3", "d:4"},
       header + row({{"a:1", 12}, {"1", 16}}) + row({{"b:2", 12}, {"1", 16}}) +
           row({{"TOTAL", 12}, {"4", 16}, {"(2 record(s) hidden)", 25}})},
      {"three rows: every address hidden", 3, {"a:1", "b:2"},
       header + row({{"TOTAL", 12}, {"2", 16}, {"(2 record(s) hidden)", 25}})},
      {"three rows, no connections", 3, {}, header + row({{"TOTAL", 12}, {"0", 16}})},
      {"two rows: header alone", 2, {"a:1"}, header},
      {"one row: header alone", 1, {"a:1"}, header},
  };
  for (const auto& c : cases) {
    record = NewConnRecord();
    for (const auto& a : c.addresses) record->Update(start(a));
    // A fresh writer remembers no drawn block, so no case expects an erase even though all share
    // one output.
    view = std::make_shared<ProgressLog>(std::make_shared<Writer>(out, [](std::uintptr_t) {
      return true;
    }), record, [h = c.height](int) {
      terminal::WindowSize s;
      s.height = h;
      s.width = 80;
      return s;
    });
    entry("e\n");
    EXPECT_EQ(take(), (Lines{"e\n", c.want})) << c.name;
  }
}

// Thirty addresses at height 24 leave 24 - 3 = 21 rows, 10 to 30, and 9 hidden.
TEST_F(ViewTest, TallTableKeepsTheNewestEntryVisible) {
  for (int i = 10; i < 40; ++i) record->Update(start("10.0.0." + std::to_string(i) + ":80"));
  height = 24;
  std::string want = row({{"TARGETs", 17}, {"CONNECTIONs", 16}});
  for (int i = 10; i < 31; ++i) want += row({{"10.0.0." + std::to_string(i) + ":80", 17}, {"1", 16}});
  want += row({{"TOTAL", 17}, {"30", 16}, {"(9 record(s) hidden)", 25}});

  entry("e\n");
  const Lines got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], want);
  // A block of 23 lines leaves the cursor on row 24 at the lowest, and 23 steps up reach row 1.
  // Cursor-up stops at the top edge, so a taller block could not be erased completely.
  EXPECT_EQ(std::count(got[1].begin(), got[1].end(), '\n'), 23);

  entry("f\n");
  EXPECT_EQ(take(), (Lines{clears(23), "f\n", want}));
}

// A terminal that reports no size (CI runners, `script`) or is narrower
// than a line: either no table at all, or lines cut so that the erase
// removes exactly what was drawn.
TEST_F(ViewTest, TableFitsTheTerminalWidthOrIsLeftOut) {
  record->Update(start("a-rather-long-target-name.example:443"));
  struct Case {
    const char* name;
    int height, width;
    Lines want;
  };
  // An uncut line would wrap over several screen rows while the erase steps up one row per line.
  // At ten columns the header keeps "TARGETs" and three blanks.
  const std::vector<Case> cases = {
      {"zero rows", 0, 80, {"e\n"}},
      {"zero columns", 24, 0, {"e\n"}},
      {"ten columns", 24, 10, {"e\n", "TARGETs   \na-rather-l\nTOTAL     \n"}},
  };
  for (const auto& c : cases) {
    height = c.height;
    width = c.width;
    // Erases the block of the case before and discards that write, so each case starts with
    // nothing drawn.
    writer->ClearLines();
    take();
    entry("e\n");
    EXPECT_EQ(take(), c.want) << c.name;
  }
  // The cut block is erased line for line.
  entry("f\n");
  // Depends on the ten-column case being last: its block is still drawn and its size still set.
  EXPECT_EQ(take(), (Lines{clears(3), "f\n", "TARGETs   \na-rather-l\nTOTAL     \n"}));
}

// The two bytes of the accented letter count as one character and stay together. Newlines are not
// counted, and lines shorter than the limit stay as they are.
TEST(CutLines, CountsCharactersNotBytes) {
  EXPECT_EQ(CutLines("abcdef\nab\n", 3), "abc\nab\n");
  EXPECT_EQ(CutLines("h\xc3\xa9llo\n", 2), "h\xc3\xa9\n");
  EXPECT_EQ(CutLines("", 3), "");
}

TEST_F(ViewTest, FinishErasesTheTableAndLaterEntriesArePlainLines) {
  record->Update(start("a:1"));
  entry("drawn\n");
  take();
  view->Finish();
  EXPECT_EQ(take(), (Lines{clears(3)}));
  entry("after\n");
  EXPECT_EQ(take(), (Lines{"after\n"}));
  // An error converts to true, so this expects success: after the finish a redraw is a silent
  // no-op, not a failure.
  EXPECT_FALSE(view->Redraw());
  EXPECT_TRUE(take().empty());
}

TEST_F(ViewTest, WithoutTerminalHeightTheEntryStillAppearsAndNoTableIsDrawn) {
  record->Update(start("a:1"));
  const std::string table = row({{"TARGETs", 12}, {"CONNECTIONs", 16}}) +
                            row({{"a:1", 12}, {"1", 16}}) + row({{"TOTAL", 12}, {"1", 16}});
  entry("drawn\n");
  EXPECT_EQ(take(), (Lines{"drawn\n", table}));

  sizeFails = true;
  // The stale table is erased rather than left between log lines.
  entry("lost\n");
  // The erase comes first even though no new table follows. The block is then forgotten, so the
  // next entry is written without an erase.
  EXPECT_EQ(take(), (Lines{clears(3), "lost\n"}));
  entry("still lost\n");
  EXPECT_EQ(take(), (Lines{"still lost\n"}));

  sizeFails = false;
  entry("back\n");
  EXPECT_EQ(take(), (Lines{"back\n", table}));

  sizeFails = true;
  EXPECT_FALSE(view->Redraw());
  // A redraw without a size also removes the stale table and reports no error; the second one
  // finds nothing left to erase.
  EXPECT_EQ(take(), (Lines{clears(3)}));
  EXPECT_FALSE(view->Redraw());
  EXPECT_TRUE(take().empty());
}

TEST_F(ViewTest, ObserverRedrawErasesExactlyThePreviousBlock) {
  // The callback runs within the update, so each update is followed at once by its writes. It
  // holds a plain pointer, so the view must live as long as updates can arrive.
  record->OnChange = [v = view.get()](const ConnStatus&) { EXPECT_FALSE(v->Redraw()); };
  const std::string header = row({{"TARGETs", 12}, {"CONNECTIONs", 16}});

  record->Update(start("a:1"));
  EXPECT_EQ(take(), (Lines{header + row({{"a:1", 12}, {"1", 16}}) + row({{"TOTAL", 12}, {"1", 16}})}));

  // The address leaves the table: one line less, three erased.
  record->Update(end("a:1"));
  EXPECT_EQ(take(), (Lines{clears(3), header + row({{"TOTAL", 12}, {"0", 16}})}));

  record->Update(start("b:1"));
  // The erase is sized by the block on the screen, header and total, not by the three lines about
  // to be drawn.
  EXPECT_EQ(take(), (Lines{clears(2), header + row({{"b:1", 12}, {"1", 16}}) +
                                          row({{"TOTAL", 12}, {"1", 16}})}));
}

TEST_F(ViewTest, NothingIsErasedUnlessTheOutputIsATerminal) {
  // Only erasing depends on this flag. The table is still drawn, since the size callback succeeds,
  // and simply follows each entry.
  terminal = false;
  const std::string table =
      row({{"TARGETs", 12}, {"CONNECTIONs", 16}}) + row({{"TOTAL", 12}, {"0", 16}});
  EXPECT_FALSE(view->IsTerminal());
  entry("1\n");
  entry("2\n");
  EXPECT_EQ(take(), (Lines{"1\n", table, "2\n", table}));

  // An output without a descriptor: the height is asked for descriptor -1.
  auto plain = std::make_shared<PlainOut>();
  ProgressLog noFd(std::make_shared<Writer>(plain, [](std::uintptr_t) { return true; }), record,
                   [this](int fd) {
                     askedFd = fd;
                     terminal::WindowSize s;
                     s.height = 24;
                     s.width = 80;
                     return s;
                   });
  // The check given to this writer accepts any descriptor, yet the answer is false because the
  // output has none to offer.
  EXPECT_FALSE(noFd.IsTerminal());
  noFd.WriteEntry("1\n");
  noFd.WriteEntry("2\n");
  EXPECT_EQ(askedFd, -1);
  EXPECT_EQ(plain->writes, (Lines{"1\n", table, "2\n", table}));
}

TEST_F(ViewTest, FailedOutputIsReturnedAndTheNextDrawHasOneTable) {
  const std::string table =
      row({{"TARGETs", 12}, {"CONNECTIONs", 16}}) + row({{"TOTAL", 12}, {"0", 16}});
  entry("ok\n");
  EXPECT_EQ(take(), (Lines{"ok\n", table}));

  const Error broken = Error::New("broken pipe");
  out->fail = broken;
  const WriteResult res = view->WriteEntry("lost\n");
  // The full length is reported even though nothing went out; the failure shows only in the error.
  EXPECT_EQ(res.n, 5u);
  EXPECT_TRUE(res.err.Is(broken));
  EXPECT_TRUE(view->Redraw().Is(broken));

  out->fail = Error();
  entry("again\n");
  // The first table's two lines are still on the screen because the failed attempts never erased
  // them, so their count must survive the failures. The lost entry is not written later.
  EXPECT_EQ(take(), (Lines{clears(2), "again\n", table}));
}

TEST(Writer, FlushDrawsTheCollectedBlockOnly) {
  auto out = std::make_shared<CaptureOut>();
  Writer w(out, [](std::uintptr_t) { return true; });

  int calls = 0;
  EXPECT_FALSE(w.Flush([&] { ++calls; return Error(); }));
  EXPECT_EQ(calls, 0) << "nothing collected: nothing erased, no callback";

  // Pieces are joined before lines are counted: "a\nb" and "c\n" give two lines, as the erase in
  // the next step shows.
  EXPECT_EQ(w.Write("a\nb").n, 3u);
  EXPECT_EQ(w.Write("c\n").n, 2u);
  EXPECT_TRUE(out->writes.empty()) << "Write only collects";
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out->writes, (Lines{"a\nbc\n"}));
  out->writes.clear();

  // A failing callback leaves the block for the next Flush.
  const Error stop = Error::New("stop");
  w.Write("x\ny\nz\n");
  // The callback runs between the erase and the draw, so the erase has already gone out when it
  // stops the flush. This is the gap in which an entry can be written.
  EXPECT_TRUE(w.Flush([&] { return stop; }).Is(stop));
  EXPECT_EQ(out->writes, (Lines{clears(2)}));
  out->writes.clear();
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out->writes, (Lines{clears(2), "x\ny\nz\n"}));
  out->writes.clear();

  // NormalWrite erases the block and forgets it.
  EXPECT_EQ(w.NormalWrite("plain\n").n, 6u);
  EXPECT_EQ(out->writes, (Lines{clears(3), "plain\n"}));
  out->writes.clear();
  w.Write("q\n");
  w.Flush();
  // No erase comes first, since the plain write reset the line count along with the block.
  EXPECT_EQ(out->writes, (Lines{"q\n"}));
  out->writes.clear();

  w.ClearLines();
  w.ClearLines();
  // The second call writes nothing, because the first set the count back to zero.
  EXPECT_EQ(out->writes, (Lines{clears(1)}));
}

// The view as the logger's output while tables change on other threads:
// every erase must match the block drawn just before it.
TEST(ProgressLogWithLogger, ConcurrentEntriesAndRedrawsStayInStep) {
  auto record = NewConnRecord();
  auto out = std::make_shared<CaptureOut>();
  auto view = std::make_shared<ProgressLog>(
      std::make_shared<Writer>(out, [](std::uintptr_t) { return true; }), record, [](int) {
        terminal::WindowSize s;
        // Four addresses, header, total and entry need 7 rows, so no address is hidden and a block
        // has 2 to 6 lines.
        s.height = 8;
        s.width = 80;
        return s;
      });
  // Set before the threads start, so they only ever read the callback.
  record->OnChange = [v = view.get()](const ConnStatus&) { v->Redraw(); };
  log::ResetFormatForTest();
  auto previous = log::SetOutput(view);

  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&record, t] {
      const std::string address = "host" + std::to_string(t) + ":80";
      for (int i = 0; i < kRounds; ++i) {
        // The update draws a table before the thread logs, so an entry always finds a block to
        // erase. Each thread uses its own address and pairs each start with an end, so counts
        // never go below zero.
        record->Update(start(address));
        log::Info("tick");
        record->Update(end(address));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Restored after all threads have joined, so no worker logs into the old output by mistake.
  log::SetOutput(previous);
  log::ResetFormatForTest();

  const std::string clear = clears(1);
  long drawn = 0;  // lines of the block on the screen
  int entries = 0;
  enum { None, Clear, Table, Entry } last = None;
  // Replays the writes in order, tracking how many lines the screen's block has. An overlap
  // between two threads would show up as a wrong order or a wrong erase length.
  for (const std::string& w : out->writes) {
    if (w.rfind(clear, 0) == 0) {
      ASSERT_EQ(w.size() % clear.size(), 0u);
      // One erased line is 8 bytes, so a block of 6 lines must be erased by a single write of 48
      // bytes.
      EXPECT_EQ(static_cast<long>(w.size() / clear.size()), drawn);
      EXPECT_EQ(last, Table) << "an erase follows a drawn block";
      last = Clear;
    } else if (w.rfind("TARGETs", 0) == 0) {
      EXPECT_NE(w.find("TOTAL"), std::string::npos);
      drawn = std::count(w.begin(), w.end(), '\n');
      last = Table;
    } else {
      EXPECT_NE(w.find("tick"), std::string::npos) << w;
      EXPECT_EQ(last, Clear) << "an entry is written where the erased block began";
      ++entries;
      last = Entry;
    }
  }
  EXPECT_EQ(entries, kThreads * kRounds);
  // The last action of whichever thread finishes last is an update, and that ends in a redraw.
  EXPECT_EQ(last, Table);
}

TEST(ProgressLogDeathTest, BrokenPairingIsLoggedThroughTheView) {
  // This style runs the test binary anew for the child instead of continuing from a fork, which
  // matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ending an address that was never started must end the process with status 1. The pattern wants
  // the message first and a total of 1 after it, so the table has to be redrawn below the message
  // from the record being updated.
  EXPECT_EXIT(
      {
        alarm(10);  // a deadlock ends the child with SIGALRM instead of hanging
        auto record = NewConnRecord();
        auto view = std::make_shared<ProgressLog>(
            std::make_shared<Writer>(NewFdWriter(STDERR_FILENO),
                                     [](std::uintptr_t) { return false; }),
            record, [](int) {
              terminal::WindowSize s;
              s.height = 24;
              s.width = 80;
              return s;
            });
        record->OnChange = [v = view.get()](const ConnStatus&) { v->Redraw(); };
        log::SetOutput(view);
        record->Update(start("a:1"));
        record->Update(end("b:1"));
      },
      testing::ExitedWithCode(1), "bad connection size.*TOTAL +1");
}

// A real pseudo-terminal: descriptor check, window size and bytes on the wire.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    // The other side can be opened only after the grant and unlock steps. O_NOCTTY keeps the
    // pseudo-terminal from becoming the test's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);  // no "\r\n" for "\n"
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    winsize ws{};
    ws.ws_row = 4;
    ws.ws_col = 80;
    // The size belongs to the pair, so setting it on the master is what a query on the slave
    // reports.
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  }
  // Runs even when an assertion in the setup failed, hence the checks for descriptors that were
  // never opened.
  void TearDown() override {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }

  // Reads may return the data in pieces, so it loops until enough has come. Each wait is limited
  // to five seconds; on a timeout or error the short text is returned and the caller's comparison
  // fails instead of hanging.
  std::string readMaster(std::size_t want) {
    std::string got;
    char buf[1024];
    while (got.size() < want) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  int master = -1;
  int slave = -1;
};

TEST_F(PtyTest, TerminalQueries) {
  EXPECT_TRUE(terminal::IsTerminal(slave));
  const terminal::WindowSize size = terminal::GetSize(slave);
  EXPECT_FALSE(size.err);
  EXPECT_EQ(size.height, 4);
  EXPECT_EQ(size.width, 80);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A pipe is a valid descriptor but no terminal, so both queries must tell the two apart.
  EXPECT_FALSE(terminal::IsTerminal(pipeFds[1]));
  EXPECT_TRUE(terminal::GetSize(pipeFds[1]).err);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(terminal::IsTerminal(-1));
  EXPECT_TRUE(terminal::GetSize(-1).err);
}

TEST_F(PtyTest, ViewDrawsOnARealTerminal) {
  auto record = NewConnRecord();
  record->Update(start("a:1"));
  record->Update(start("b:2"));
  // No callbacks are passed, so the defaults have to query the real descriptor.
  ProgressLog view(std::make_shared<Writer>(NewFdWriter(slave)), record);
  EXPECT_TRUE(view.IsTerminal());

  // Four rows: the entry's line, the header, one address and the total.
  const std::string table = row({{"TARGETs", 12}, {"CONNECTIONs", 16}}) +
                            row({{"a:1", 12}, {"1", 16}}) +
                            row({{"TOTAL", 12}, {"2", 16}, {"(1 record(s) hidden)", 25}});
  EXPECT_FALSE(view.WriteEntry("one\n").err);
  EXPECT_FALSE(view.WriteEntry("two\n").err);
  // A terminal delivers a byte stream without write boundaries, so the expected writes are joined.
  // All 256 bytes are written before the first read and must fit the pseudo-terminal's buffer.
  const std::string want = "one\n" + table + clears(3) + "two\n" + table;
  EXPECT_EQ(readMaster(want.size()), want);
}

}  // namespace
}  // namespace burrow::term_view
