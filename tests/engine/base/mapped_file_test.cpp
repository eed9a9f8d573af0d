// SPDX-License-Identifier: MIT
#include "engine/base/mapped_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/byte_buffer.hpp"
#include "engine/base/data_file.hpp"
#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

using test_support::PowerCutFileSystem;
using test_support::ReadFile;
using test_support::SandboxedTest;
using test_support::ScopedFileBackend;
using test_support::WriteFile;

// Bytes that differ from their neighbours, so a read from the wrong offset shows.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  // The i / 251 term shifts the pattern, because i * 7 alone repeats every 256 bytes. Index 0
  // gives 0, while index 256 gives 1793 & 0xFF = 1.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// ---- opening

struct OpenCase {
  // Also used as the suffix of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  bool exists;
  bool read_only;
  bool create_always;
  bool opens;
  const char* content_after;  // null: the file must not exist afterwards
  // Compared only when the open succeeds.
  bool read_only_after;
};

// Shown by name in the test list rather than as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class MappedFileOpen : public SandboxedTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(MappedFileOpen, follows_the_disposition_of_its_mode) {
  const OpenCase& c = GetParam();
  const std::string path = sandbox_ / "file";
  if (c.exists) WriteFile(path, "old content");
  QMappedFile file;
  EXPECT_EQ(file.OpenEx(path.c_str(), c.read_only, c.create_always), c.opens);
  EXPECT_EQ(file.IsOpen(), c.opens);
  if (c.opens) {
    EXPECT_EQ(file.IsReadOnly(), c.read_only_after);
  }
  // Runs after a failed open too, and must leave the object closed either way. Closing also comes
  // before the content is checked on disk.
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  if (c.content_after == nullptr) {
    EXPECT_EQ(platform::GetPathKind(path), platform::PathKind::kMissing);
  } else {
    EXPECT_EQ(ReadFile(path), c.content_after);
  }
}

// After the name, the columns are exists, read_only, create_always, opens, content_after and
// read_only_after. In the last row create_always overrides read_only: the old content is gone and
// the file is writable.
INSTANTIATE_TEST_SUITE_P(
    Table, MappedFileOpen,
    ::testing::Values(OpenCase{"read_only_missing_fails", false, true, false, false, nullptr, false},
                      OpenCase{"read_only_existing_keeps_it", true, true, false, true, "old content", true},
                      OpenCase{"read_write_missing_creates_it", false, false, false, true, "", false},
                      OpenCase{"read_write_existing_keeps_it", true, false, false, true, "old content", false},
                      OpenCase{"create_missing_creates_it", false, false, true, true, "", false},
                      OpenCase{"create_existing_empties_it", true, false, true, true, "", false},
                      OpenCase{"create_always_wins_over_read_only", true, true, true, true, "", false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

class MappedFile : public SandboxedTest {
 protected:
  // The sandbox belongs to the base class, so it is already constructed when this initializer uses
  // it.
  std::string path_ = sandbox_ / "data";
};

TEST_F(MappedFile, open_and_create_are_the_two_short_forms_of_open_ex) {
  QMappedFile file;
  // Read-only mode does not create a missing file, while the read-write open that follows does.
  EXPECT_FALSE(file.Open(path_.c_str(), true));
  EXPECT_TRUE(file.Open(path_.c_str(), false));
  ASSERT_EQ(file.WriteAt("abc", 3, 0), 3);
  // Opening again on an object that is already open replaces the earlier handle, so no Close is
  // needed in between.
  EXPECT_TRUE(file.Open(path_.c_str(), true));
  EXPECT_EQ(file.Size(), 3);
  EXPECT_TRUE(file.Create(path_.c_str()));
  EXPECT_EQ(file.Size(), 0);
}

// ---- transfers

TEST_F(MappedFile, a_negative_offset_reads_and_writes_at_the_current_position) {
  QMappedFile file;
  ASSERT_TRUE(file.Create(path_.c_str()));
  ASSERT_EQ(file.WriteAt("0123456789", 10, 0), 10);
  char buffer[4] = {};
  // An explicit offset also moves the current position. Reading 3 bytes at 2 leaves it at 5, the
  // next read takes 5 to 7, and the write of "xy" then lands on 8 and 9.
  ASSERT_EQ(file.ReadAt(buffer, 3, 2), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  ASSERT_EQ(file.ReadAt(buffer, 3, -1), 3);
  EXPECT_EQ(std::string(buffer, 3), "567");
  ASSERT_EQ(file.WriteAt("xy", 2, -1), 2);
  // A read past the end gives what there is.
  ASSERT_EQ(file.ReadAt(buffer, 4, -1), 0);
  // Four bytes are asked for at offset 8 of a 10-byte file, so only 2 come back.
  ASSERT_EQ(file.ReadAt(buffer, 4, 8), 2);
  file.Close();
  EXPECT_EQ(ReadFile(path_), "01234567xy");
}

TEST_F(MappedFile, read_and_write_use_the_position_that_seek_sets) {
  QMappedFile file;
  ASSERT_TRUE(file.Create(path_.c_str()));
  ASSERT_EQ(file.Write("hello world", 11), 11);
  ASSERT_TRUE(file.Seek(6));
  char buffer[5] = {};
  ASSERT_EQ(file.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_FALSE(file.Seek(-1));
}

TEST_F(MappedFile, a_seek_that_fails_gives_minus_3) {
  platform::File read_end;
  platform::File write_end;
  // A pipe cannot seek, which makes it an easy way to force the seek failure. These platform calls
  // return an error code, so ASSERT_FALSE means that they succeeded.
  ASSERT_FALSE(platform::CreatePipe(read_end, write_end));
  ASSERT_EQ(write_end.Write("abc", 3).value, 3);
  write_end.Close();

  QMappedFile file;
  file.Attach(std::move(read_end), true);
  ASSERT_TRUE(file.IsOpen());
  char buffer[3] = {};
  // The failed seek must consume nothing, since the read at the current position below still
  // expects all three bytes.
  EXPECT_EQ(file.ReadAt(buffer, 3, 0), QMappedFile::kSeekFailed);
  EXPECT_FALSE(file.Seek(0));
  // At the current position a pipe reads as any file does.
  EXPECT_EQ(file.ReadAt(buffer, 3, -1), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST_F(MappedFile, refuses_bad_arguments_a_closed_file_and_writes_on_a_read_only_file) {
  WriteFile(path_, "content");
  QMappedFile read_only;
  ASSERT_TRUE(read_only.Open(path_.c_str(), true));
  QMappedFile closed;
  char buffer[8] = {};

  // Refusal must not depend on how the position is given, so an explicit offset, the current
  // position and plain Write are all tried.
  EXPECT_EQ(read_only.WriteAt("x", 1, 0), QMappedFile::kFailed);
  EXPECT_EQ(read_only.WriteAt("x", 1, -1), QMappedFile::kFailed);
  EXPECT_EQ(read_only.Write("x", 1), QMappedFile::kFailed);
  EXPECT_EQ(read_only.ReadAt(nullptr, 1, 0), QMappedFile::kFailed);
  EXPECT_EQ(read_only.ReadAt(buffer, 0, 0), QMappedFile::kFailed);
  EXPECT_EQ(read_only.ReadAt(buffer, -5, 0), QMappedFile::kFailed);
  EXPECT_EQ(read_only.Read(nullptr, 1), QMappedFile::kFailed);
  EXPECT_EQ(closed.ReadAt(buffer, 1, 0), QMappedFile::kFailed);
  EXPECT_EQ(closed.WriteAt("x", 1, 0), QMappedFile::kFailed);
  // Size uses -1 for a closed file because 0 is a valid size.
  EXPECT_EQ(closed.Size(), -1);
  EXPECT_FALSE(closed.Seek(0));
  EXPECT_EQ(ReadFile(path_), "content");
}

TEST_F(MappedFile, a_file_past_4_GiB_shows_its_64_bit_size_and_offsets) {
  // 5 GiB + 17 is 5368709137. Cut to 32 bits it would become 1073741841, so a lost upper half
  // shows in both the size and the offsets.
  constexpr std::int64_t kFar = (std::int64_t{5} << 30) + 17;
  {
    // A write far past the end leaves a hole: the file is sparse and costs no disk.
    platform::File file;
    ASSERT_FALSE(file.Open(path_, platform::FileAccess::kReadWrite, platform::Disposition::kCreateAlways));
    ASSERT_EQ(file.WriteAt("Z", 1, kFar).value, 1);
  }
  QMappedFile file;
  ASSERT_TRUE(file.Open(path_.c_str(), false));
  EXPECT_EQ(file.Size(), kFar + 1);
  // Filled with a visible character, so that the zero read from the hole cannot be mistaken for a
  // byte never written.
  char buffer[2] = {'?', '?'};
  ASSERT_EQ(file.ReadAt(buffer, 2, kFar - 1), 2);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'Z');
  // Cut to 32 bits this offset would be 3, near the start of the file.
  ASSERT_EQ(file.WriteAt("Q", 1, (std::int64_t{4} << 30) + 3), 1);
  ASSERT_EQ(file.ReadAt(buffer, 1, (std::int64_t{4} << 30) + 3), 1);
  EXPECT_EQ(buffer[0], 'Q');
}

// ---- the mapped window

class MappedWindow : public MappedFile {
 protected:
  void SetUp() override {
    // The file must exist with its full content before the open, because a read-write open would
    // otherwise create an empty one.
    WriteFile(path_, content_);
    ASSERT_TRUE(file_.Open(path_.c_str(), false));
    file_.SetUseMapping(true);
  }
  // 200000 bytes span three full 64 KiB blocks and 3392 bytes of a fourth, so windows can start at
  // 0, 65536, 131072 and 196608.
  const std::string content_ = Pattern(200000);
  QMappedFile file_;
};

TEST_F(MappedWindow, windows_start_at_64_KiB_boundaries_and_are_reused_while_they_cover) {
  struct Step {
    std::int64_t offset;
    std::int32_t n;
    std::int64_t position;  // of the wanted byte inside the window
  };
  // The order matters, because each step depends on the window left by the one before. A new
  // window starts at the wanted offset rounded down to a multiple of 65536: 131000 goes to 65536,
  // so the byte sits at 65464. That window reaches 133000, so offset 131072 is found in it at
  // 65536 rather than at 0 of a new one.
  const Step steps[] = {
      {65000, 1000, 65000},            // window [0, 66000)
      {65536 + 100, 10, 65636},        // still inside it: reused
      {70000, 10, 70000 - 65536},      // a new window from 65536
      {131000, 2000, 131000 - 65536},  // from 65536 again, across the boundary at 131072
      {131072, 1, 131072 - 65536},     // still inside that window
      {196608, 1, 0},                  // a new window exactly on a boundary
  };
  for (const Step& step : steps) {
    // Starts at a value that is not a valid position, so a success that sets nothing fails the
    // comparison.
    std::int64_t position = -1;
    ASSERT_TRUE(file_.MapRange(step.offset, step.n, &position)) << step.offset;
    EXPECT_EQ(position, step.position) << step.offset;
  }
  EXPECT_TRUE(file_.HasMapping());
}

TEST_F(MappedWindow, refuses_ranges_outside_the_file_size_taken_at_mapping_time) {
  std::int64_t position = 0;
  EXPECT_FALSE(file_.MapRange(0, 0, &position));
  EXPECT_FALSE(file_.MapRange(-1, 10, &position));
  // The range would end at 200001, one byte past the file, whereas the next call ends exactly at
  // its size.
  EXPECT_FALSE(file_.MapRange(199999, 2, &position));
  EXPECT_TRUE(file_.MapRange(199999, 1, &position));
  EXPECT_EQ(file_.Size(), 200000);
}

TEST_F(MappedWindow, reads_and_writes_through_the_window_across_a_boundary) {
  char buffer[40] = {};
  // Covers 65516 to 65555, so the bytes lie on both sides of the boundary at 65536.
  ASSERT_EQ(file_.ReadAt(buffer, 40, 65516), 40);
  EXPECT_EQ(std::string(buffer, 40), content_.substr(65516, 40));
  // Ends at 131078, past the boundary at 131072.
  ASSERT_EQ(file_.WriteAt("through the window", 18, 131060), 18);
  EXPECT_TRUE(file_.HasMapping());
  // Seek closes the mapping; the plain read sees the bytes written through the window.
  ASSERT_TRUE(file_.Seek(131060));
  EXPECT_FALSE(file_.HasMapping());
  ASSERT_EQ(file_.Read(buffer, 18), 18);
  EXPECT_EQ(std::string(buffer, 18), "through the window");
  // A range the window cannot cover takes the plain path.
  ASSERT_EQ(file_.WriteAt("tail", 4, 200000), 4);
  EXPECT_EQ(file_.Size(), 200004);
  file_.Close();
  std::string expected = content_;
  // The window write replaces bytes in place, and only the write at the old end makes the file
  // longer.
  expected.replace(131060, 18, "through the window");
  expected += "tail";
  EXPECT_EQ(ReadFile(path_), expected);
}

TEST_F(MappedWindow, a_file_cut_short_under_the_window_gives_minus_5_instead_of_a_fault) {
  char buffer[16] = {};
  // Leaves a window over offset 150000 that the next calls can reuse after the file has shrunk.
  ASSERT_EQ(file_.ReadAt(buffer, 16, 150000), 16);
  platform::File other;
  ASSERT_FALSE(other.Open(path_, platform::FileAccess::kReadWrite, platform::Disposition::kOpenExisting));
  // Shrinks the file through a second handle, so file_ is not told. Touching a mapped page that
  // lies wholly past the new end raises a bus error, which the class has to turn into a return
  // value.
  ASSERT_FALSE(other.SetSize(4096));
  EXPECT_EQ(file_.ReadAt(buffer, 16, 150000), QMappedFile::kCopyFault);
  EXPECT_EQ(file_.WriteAt(buffer, 16, 150000), QMappedFile::kCopyFault);
  // Bytes still inside the file read as before.
  ASSERT_EQ(file_.ReadAt(buffer, 16, 100), 16);
  EXPECT_EQ(std::string(buffer, 16), content_.substr(100, 16));
}

TEST_F(MappedFile, maps_a_read_only_file_for_reading_and_no_empty_file) {
  WriteFile(path_, Pattern(70000));
  QMappedFile file;
  ASSERT_TRUE(file.Open(path_.c_str(), true));
  file.SetUseMapping(true);
  char buffer[8] = {};
  // Reads 65530 to 65537, across the first 64 KiB boundary, to show that a read-only file can be
  // mapped too.
  ASSERT_EQ(file.ReadAt(buffer, 8, 65530), 8);
  EXPECT_EQ(std::string(buffer, 8), Pattern(70000).substr(65530, 8));
  EXPECT_TRUE(file.HasMapping());
  file.CloseMapping();
  EXPECT_FALSE(file.HasMapping());

  QMappedFile empty;
  ASSERT_TRUE(empty.Create((sandbox_ / "empty").c_str()));
  // A mapping needs at least one byte, so an empty file has nothing to map.
  EXPECT_FALSE(empty.CreateMapping());
}

// ---- opening through CreateDataFile

TEST(DataFileFlags, adds_write_through_only_on_a_volume_with_sparse_files) {
  using platform::FileFlags;
  // With a false first argument the result is no value at all, which is not the same as kNone, a
  // valid set of no flags.
  EXPECT_EQ(DataFileFlags(false, true, FileFlags::kNone), std::nullopt);
  // Write-through is added to the caller's flags and must not replace them.
  EXPECT_EQ(DataFileFlags(true, true, FileFlags::kSequentialScan),
            FileFlags::kSequentialScan | FileFlags::kWriteThrough);
  EXPECT_EQ(DataFileFlags(true, false, FileFlags::kSequentialScan), FileFlags::kSequentialScan);
  EXPECT_EQ(DataFileFlags(true, false, FileFlags::kNone), FileFlags::kNone);
}

TEST_F(MappedFile, data_files_are_write_through_where_the_current_volume_has_sparse_files) {
  platform::VolumeInfo volume;
  // Asks about the current directory's volume, and the expectation below follows the answer, so
  // the test holds on volumes with and without sparse files.
  ASSERT_FALSE(platform::QueryVolume(".", volume));
  QMappedFile file;
  // The extra flags are set before Create because they take effect when the file is opened.
  file.SetExtraFlags(platform::FileFlags::kSequentialScan);
  ASSERT_TRUE(file.Create(path_.c_str()));
  EXPECT_EQ(file.GetHandle().IsWriteThrough(), volume.supports_sparse_files);
  EXPECT_TRUE(platform::HasFlag(file.GetHandle().Flags(), platform::FileFlags::kSequentialScan));
  ASSERT_EQ(file.WriteAt("saved", 5, 0), 5);
  EXPECT_FALSE(SyncData(file.GetHandle()));
}

TEST(SyncData, flushes_write_through_handles_only) {
  // fdatasync refuses a character device, so the error shows whether it was called.
  platform::File flagged;
  ASSERT_FALSE(flagged.Open("/dev/null", platform::FileAccess::kReadWrite, platform::Disposition::kOpenExisting,
                            platform::FileFlags::kWriteThrough));
  // An error here is the proof that the flush was attempted; the plain handle below reports none
  // because it is skipped.
  EXPECT_TRUE(SyncData(flagged));
  platform::File plain;
  ASSERT_FALSE(plain.Open("/dev/null", platform::FileAccess::kReadWrite, platform::Disposition::kOpenExisting));
  EXPECT_FALSE(SyncData(plain));
}

TEST(CreateDataFile, refuses_a_null_path_and_reports_the_open_error) {
  platform::File file;
  // The function returns an error code, so EXPECT_TRUE means that the open failed.
  EXPECT_TRUE(CreateDataFile(nullptr, platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                             platform::FileFlags::kNone, file));
  const std::error_code missing =
      CreateDataFile("/nonexistent-folder/file", platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                     platform::FileFlags::kNone, file);
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(file.IsOpen());
}

// ---- QByteBuffer's files

class ByteBufferFile : public SandboxedTest {};

TEST_F(ByteBufferFile, loads_a_whole_file_or_its_first_n_bytes) {
  const std::string path = sandbox_ / "torrent";
  // The length is given explicitly because the text has a NUL at index 12, where a plain C string
  // would stop.
  const std::string content("d4:name3:abc\0e", 14);
  WriteFile(path, content);
  struct Case {
    std::int64_t n;
    std::string expected;
  };
  // Zero and negative counts load the whole file, and 1000 is limited to the 14 bytes there are. A
  // count of 13 ends exactly on the NUL, which must still count as content.
  const Case cases[] = {{0, content},  {-1, content},  {5, content.substr(0, 5)}, {13, content.substr(0, 13)},
                        {14, content}, {1000, content}};
  for (const Case& c : cases) {
    QByteBuffer buffer;
    ASSERT_TRUE(buffer.LoadFile(path.c_str(), c.n)) << c.n;
    EXPECT_EQ(std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length())), c.expected) << c.n;
    // The terminator lies just past the length, so Data can be used as a C string without the
    // length including it.
    EXPECT_EQ(buffer.Data()[buffer.Length()], '\0');
  }
}

TEST_F(ByteBufferFile, an_empty_file_loads_as_an_empty_buffer_and_a_failure_leaves_the_buffer_empty) {
  const std::string empty = sandbox_ / "empty";
  WriteFile(empty, "");
  QByteBuffer buffer;
  // Old content goes in first, to show that a load replaces what the buffer held instead of adding
  // to it.
  buffer.Append("old", 3);
  EXPECT_TRUE(buffer.LoadFile(empty.c_str()));
  EXPECT_EQ(buffer.Length(), 0);
  EXPECT_STREQ(buffer.Data(), "");

  // One path does not exist and the other is a directory. The buffer is filled again each time, so
  // each failure has to empty it by itself.
  for (const std::string& bad : {sandbox_ / "missing", sandbox_.path()}) {
    buffer.Append("old", 3);
    EXPECT_FALSE(buffer.LoadFile(bad.c_str())) << bad;
    EXPECT_EQ(buffer.Length(), 0) << bad;
  }
}

TEST_F(ByteBufferFile, saves_its_content_replacing_an_existing_file) {
  const std::string path = sandbox_ / "out";
  // Longer than the new content, so a save that did not truncate would leave a tail behind.
  WriteFile(path, "a much longer old content");
  QByteBuffer buffer;
  const std::string content("new\0bytes", 9);
  buffer.Append(content.data(), static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(buffer.SaveToFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(buffer.Length(), 9);
  // The second argument empties the buffer once the save has succeeded; without it, the buffer
  // kept its 9 bytes above.
  ASSERT_TRUE(buffer.SaveToFile(path.c_str(), true));
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(buffer.Length(), 0);
  // An empty buffer leaves an empty file.
  ASSERT_TRUE(buffer.SaveToFile(path.c_str()));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(ByteBufferFile, a_save_that_cannot_create_the_file_fails_and_keeps_the_content) {
  QByteBuffer buffer;
  buffer.Append("keep", 4);
  // Clearing is requested, but it must wait for a successful save, or the only copy of the data
  // would be lost.
  EXPECT_FALSE(buffer.SaveToFile((sandbox_ / "no-such-folder/out").c_str(), true));
  EXPECT_EQ(buffer.Length(), 4);
}

// ---- the engine's file objects over the power-cut disk

class EngineFilesOnPowerCutDisk : public ::testing::Test {
 protected:
  // Declared before use_, which refers to it, so that the disk is destroyed after the backend is
  // put back.
  PowerCutFileSystem disk_;
  ScopedFileBackend use_{disk_};
};

TEST_F(EngineFilesOnPowerCutDisk, byte_buffers_load_and_save_durably) {
  disk_.WriteDurable("/s/torrent", std::string("d4:name3:abc\0e", 14));
  QByteBuffer buffer;
  ASSERT_TRUE(buffer.LoadFile("/s/torrent"));
  EXPECT_EQ(std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length())), std::string("d4:name3:abc\0e", 14));
  ASSERT_TRUE(buffer.SaveToFile("/s/copy", true));
  EXPECT_EQ(buffer.Length(), 0);
  // SaveToFile gets no separate flush here, so the content and the name of the copy must both be
  // durable by the time it returns.
  disk_.PowerCut();
  EXPECT_EQ(disk_.ReadCurrent("/s/copy"), std::string("d4:name3:abc\0e", 14));
  EXPECT_FALSE(buffer.LoadFile("/s/missing"));
  EXPECT_FALSE(buffer.SaveToFile("/none/copy"));
  EXPECT_FALSE(buffer.SaveToFile(nullptr));
}

TEST_F(EngineFilesOnPowerCutDisk, mapped_files_fall_back_to_transfers_and_flush_at_save_points) {
  for (const bool mapping : {false, true}) {
    SCOPED_TRACE(mapping);
    // Each pass uses its own path, so the second does not begin with the file left by the first.
    const std::string path = mapping ? "/piece-mapped" : "/piece";
    QMappedFile file;
    // Mapping is only a request here: both passes must give the same results on this disk.
    file.SetUseMapping(mapping);
    ASSERT_TRUE(file.Create(path.c_str()));
    EXPECT_TRUE(file.GetHandle().IsWriteThrough());
    // Makes the new file's directory entry durable. Syncing the data alone does not save the name,
    // and the check after the power cut needs it.
    ASSERT_FALSE(platform::CurrentFileBackend().SyncDirectory("/"));
    ASSERT_EQ(file.WriteAt("saved", 5, 0), 5);
    // This is the save point: the 5 bytes written before it survive the cut, and the 4 written
    // after it do not.
    ASSERT_FALSE(SyncData(file.GetHandle()));
    ASSERT_EQ(file.WriteAt("lost", 4, 5), 4);
    // Before the cut, reads and the size include unsynced bytes: 5 + 4 = 9.
    EXPECT_EQ(file.Size(), 9);
    char buffer[9] = {};
    ASSERT_EQ(file.ReadAt(buffer, 9, 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "savedlost");
    disk_.PowerCut();
    // A handle opened before the cut no longer works after it, so the content is checked through
    // the disk instead.
    EXPECT_EQ(file.ReadAt(buffer, 1, 0), QMappedFile::kFailed);
    file.Close();
    EXPECT_EQ(disk_.ReadCurrent(path), "saved");
  }
}

TEST_F(EngineFilesOnPowerCutDisk, data_files_open_through_the_disk) {
  platform::File file;
  ASSERT_FALSE(CreateDataFile("/part", platform::FileAccess::kReadWrite, platform::Disposition::kCreateNew,
                              platform::FileFlags::kNone, file));
  EXPECT_TRUE(file.IsWriteThrough());
  // Reuses the object that still has /part open, to show that a failed open leaves it closed
  // rather than on the old file.
  EXPECT_EQ(CreateDataFile("/none/part", platform::FileAccess::kReadWrite, platform::Disposition::kOpenAlways,
                           platform::FileFlags::kNone, file),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(file.IsOpen());
  // The failed open must not have created the folder or the file, so the root lists just the first
  // one.
  EXPECT_EQ(disk_.ListCurrent("/"), std::vector<std::string>{"part"});
}

}  // namespace
}  // namespace engine::base
