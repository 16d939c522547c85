/*
 * Runs BatchedLineWriter over a real socket pair and checks which bytes arrive, in what order and
 * cut into which writes. With kNever the timed flush is out of play, so lines arrive through now,
 * Flush or too many pending bytes; a 1 ms delay brings in the flusher thread. Each test declares
 * its Channel before its writer, so the writer's destructor, which flushes, still finds the
 * descriptor open.
 */
#include "diagnostics/log_output.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace quarnix {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNever{3'600'000};  // a flusher that never comes round

// Both ends of a connected socket pair; SOCK_SEQPACKET keeps every write(2)
// a message of its own, so the test sees where the writer cut its batches.
struct Channel {
  Channel() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~Channel() {
    close(fds[0]);
    close(fds[1]);
  }
  int WriteEnd() const { return fds[1]; }

  // The writes that arrive within `wait`, one string each.
  std::vector<std::string> Writes(milliseconds wait = milliseconds(0)) {
    std::vector<std::string> writes;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      // A SOCK_SEQPACKET receive drops the part of a message that doesn't fit the buffer, so this
      // one is far larger than the longest write in these tests.
      std::string buf(1 << 20, '\0');
      const ssize_t n = recv(fds[0], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      writes.push_back(std::move(buf));
      wait = milliseconds(0);
    }
    return writes;
  }

  int fds[2] = {-1, -1};
};

std::string Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const std::string& w : writes) all += w;
  return all;
}

TEST(BatchedLineWriterTest, HoldsLinesUntilAWarningOrFlushWritesThemInOrder) {
  Channel channel;
  BatchedLineWriter writer(channel.WriteEnd(), kNever);
  writer.Write("one\n", false);
  writer.Write("two\n", false);
  EXPECT_TRUE(channel.Writes().empty());

  writer.Write("warn\n", true);
  EXPECT_EQ(channel.Writes(), (std::vector<std::string>{"one\ntwo\nwarn\n"}));

  writer.Write("three\n", false);
  writer.Flush();
  writer.Flush();  // nothing left: writes nothing
  EXPECT_EQ(channel.Writes(), (std::vector<std::string>{"three\n"}));
}

int g_renders = 0;  // calls of RenderUpperCase

// Counts in a plain int, which is enough here because these batches are written on the test's own
// thread, by a now line or by Flush.
void RenderUpperCase(std::string_view record, std::string& out) {
  ++g_renders;
  for (char c : record) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  out.push_back('\n');
}

TEST(BatchedLineWriterTest, RecordsAreRenderedInTheirPlaceWhenTheirBatchIsWritten) {
  Channel channel;
  BatchedLineWriter writer(channel.WriteEnd(), kNever);
  g_renders = 0;
  writer.Write("one\n", false);
  writer.WriteRecord("two", &RenderUpperCase);
  writer.Write("three\n", false);
  writer.WriteRecord("four", &RenderUpperCase);
  EXPECT_EQ(g_renders, 0);

  writer.Write("warn\n", true);
  EXPECT_EQ(channel.Writes(), (std::vector<std::string>{"one\nTWO\nthree\nFOUR\nwarn\n"}));
  EXPECT_EQ(g_renders, 2);

  writer.WriteRecord("five", &RenderUpperCase);
  writer.Flush();
  EXPECT_EQ(channel.Writes(), (std::vector<std::string>{"FIVE\n"}));
}

// Each round starts after the previous line has arrived, so the later rounds also show that a
// flush clears armed_ and the next line arms the flusher again.
TEST(BatchedLineWriterTest, TheFlusherWritesWithoutBeingAsked) {
  Channel channel;
  BatchedLineWriter writer(channel.WriteEnd(), milliseconds(1));
  for (int round = 0; round < 3; ++round) {
    writer.Write(StrCat("line ", round, "\n"), false);
    // Bounded: a batch is due within a millisecond, allow the machine 10 s.
    EXPECT_EQ(Joined(channel.Writes(milliseconds(10'000))), StrCat("line ", round, "\n"));
  }
}

TEST(BatchedLineWriterTest, WritesWholeLinesWithinTheAtomicSizeUnlessOneIsLonger) {
  Channel channel;
  // The 1 MiB limit keeps all the lines in one batch, so the cuts come from WriteOut alone.
  BatchedLineWriter writer(channel.WriteEnd(), kNever, 1 << 20);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string line = StrCat("record ", i, " ", std::string(static_cast<size_t>(i % 70), 'x'), "\n");
    writer.Write(line, false);
    expected += line;
  }
  const std::string long_line = std::string(3 * BatchedLineWriter::kAtomicWrite, 'L') + "\n";
  writer.Write(long_line, false);
  writer.Write("after\n", false);
  expected += long_line + "after\n";
  writer.Flush();

  const std::vector<std::string> writes = channel.Writes();
  // The 300 short lines come to 13,340 bytes and need at least four writes; the long line of
  // 12,289 bytes and the line after it take one each.
  EXPECT_GT(writes.size(), 2u);
  for (const std::string& w : writes) {
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n');
    if (w.size() > BatchedLineWriter::kAtomicWrite) {
      EXPECT_EQ(w, long_line);
    }
  }
  EXPECT_EQ(Joined(writes), expected);
}

TEST(BatchedLineWriterTest, WritesAtOnceWhenTooMuchIsPending) {
  Channel channel;
  BatchedLineWriter writer(channel.WriteEnd(), kNever, 100);
  const std::string line(60, 'a');
  // The line has 61 bytes; with an entry header of 16 bytes on a 64-bit platform that makes 77,
  // within the limit of 100. The second line brings the total to 154, so Write flushes both.
  writer.Write(line + "\n", false);
  EXPECT_TRUE(channel.Writes().empty());
  writer.Write(line + "\n", false);
  EXPECT_EQ(Joined(channel.Writes()), line + "\n" + line + "\n");
}

TEST(BatchedLineWriterTest, ConcurrentWritersKeepEveryLineWholeAndInTheirOrder) {
  Channel channel;
  BatchedLineWriter writer(channel.WriteEnd(), milliseconds(1));
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::string received;
  // Reads alongside the writers, since a full socket buffer would block their writes.
  std::thread reader([&] {
    // Reads until every line has come, or for at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::count(received.begin(), received.end(), '\n') < kThreads * kLines &&
           std::chrono::steady_clock::now() < deadline) {
      received += Joined(channel.Writes(milliseconds(100)));
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) writer.Write(StrCat(t, " ", i, "\n"), i % 100 == 99);
      });
    }
  }
  writer.Flush();
  reader.join();

  std::vector<int> next(kThreads, 0);
  int lines = 0;
  std::istringstream in(received);
  std::string line;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    char rest = 0;
    // A result of 2 means two numbers and nothing after them. If "1 2" and "3 4" ran together as
    // "1 23 4", %c would take the second space and the result would be 3.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d%c", &t, &i, &rest), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Within a thread the numbers must rise from 0 without gap or repeat; the order between
    // threads is left open.
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++) << line;
    ++lines;
  }
  // Lines missing from the end of a thread's run pass the check above and show only in this total.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace quarnix
