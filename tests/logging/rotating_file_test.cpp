/*
 * Tests RotatingFile, a log file that moves itself to a single .1 backup before a write would take
 * it past its byte limit, and MultiWriter, which writes a record to each writer in turn. Each test
 * reads the files back from a TempDir to check their content, their modes, and which generation
 * holds what.
 */
#include "logging/rotating_file.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace ovelis::logging {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

TEST(RotatingFile, CreatesFolderAndFileWithPrivateModesAndAppends) {
  TempDir tmp;
  std::string path = tmp.Join("a/b/logs/helper.log");
  testutil::WriteFile(tmp.Join("seed"), "");
  {
    // The scope closes the first handle, so the reopen below starts from what is on disk.
    auto f = RotatingFile::New(path, 100);
    ASSERT_TRUE(f.Ok()) << f.err.Text();
    f.value->WriteBytes("first\n");
  }
  auto f = RotatingFile::New(path, 100);
  ASSERT_TRUE(f.Ok());
  // Size starts at the existing length, 6 bytes for "first" and its newline, so the limit also
  // counts what earlier opens wrote.
  EXPECT_EQ(f.value->Size(), 6);  // picks up the existing size
  f.value->WriteBytes("second\n");
  EXPECT_EQ(ReadFile(path), "first\nsecond\n");
  EXPECT_EQ(testutil::Mode(path), 0600);
  // Missing parent folders are created private, and the file itself can be read only by its owner.
  EXPECT_EQ(testutil::Mode(tmp.Join("a/b/logs")), 0700);
}

TEST(RotatingFile, RotatesBeforeAWriteThatWouldPassTheLimit) {
  TempDir tmp;
  std::string path = tmp.Join("helper.log");
  auto f = RotatingFile::New(path, 10).value;
  f->WriteBytes("12345");
  f->WriteBytes("67890");  // exactly at the limit: no rotation
  EXPECT_EQ(ReadFile(path), "1234567890");
  // 10 + 1 > 10, so the full file moves to .1 before X is written.
  f->WriteBytes("X");
  EXPECT_EQ(ReadFile(path + ".1"), "1234567890");
  EXPECT_EQ(ReadFile(path), "X");
  f->WriteBytes("0123456789");  // 1 + 10 > 10: rotates again, the older generation is dropped
  EXPECT_EQ(ReadFile(path + ".1"), "X");
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST(RotatingFile, OversizedRecordRotatesEvenAnEmptyFile) {
  TempDir tmp;
  std::string path = tmp.Join("helper.log");
  auto f = RotatingFile::New(path, 4).value;
  auto [n, err] = f->WriteBytes("longer than four");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 16);
  // 0 + 16 > 4 rotates even though nothing had been written, leaving an empty .1. The record is
  // then written whole, not split.
  EXPECT_EQ(ReadFile(path + ".1"), "");
  EXPECT_EQ(ReadFile(path), "longer than four");
}

TEST(RotatingFile, ZeroLimitNeverRotatesAndClosedFileReportsInvalid) {
  TempDir tmp;
  std::string path = tmp.Join("helper.log");
  auto f = RotatingFile::New(path, 0).value;
  // A limit of 0 turns rotation off: 100 writes of 10 bytes give one 1000-byte file and no backup.
  for (int i = 0; i < 100; ++i) f->WriteBytes("0123456789");
  EXPECT_EQ(ReadFile(path).size(), 1000u);
  EXPECT_EQ(testutil::Mode(path + ".1"), -1);
  // The first Close succeeds; writing or closing again after that reports ErrInvalidFile.
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(f->WriteBytes("x").second.Is(ErrInvalidFile));
  EXPECT_TRUE(f->Close().Is(ErrInvalidFile));
}

TEST(RotatingFile, OpenFailureIsReturned) {
  TempDir tmp;
  testutil::WriteFile(tmp.Join("file"), "");
  auto f = RotatingFile::New(tmp.Join("file/helper.log"), 10);  // parent is a file
  EXPECT_FALSE(f.Ok());
}

TEST(RotatingFile, FileThenStdoutAndAFailingFileStopsTheRecord) {
  auto first = std::make_shared<MemoryWriter>();
  struct Failing : Writer {
    bool Write(std::string_view) override { return false; }
  };
  auto after = std::make_shared<MemoryWriter>();
  MultiWriter ok({first, after});
  ok.Write("a\n");
  MultiWriter broken({std::make_shared<Failing>(), after});
  // A failing first writer makes the whole write fail and keeps later writers from getting the
  // record, so after holds only "a".
  EXPECT_FALSE(broken.Write("b\n"));
  EXPECT_EQ(first->Lines(), std::vector<std::string>{"a"});
  EXPECT_EQ(after->Lines(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ovelis::logging
