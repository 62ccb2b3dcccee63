/*
 * Drives the recorder through its request flags and Do(), then compares the .osa file it wrote or
 * the bytes it put back into the picture. Most tests use an engine without a scanner, whose gray
 * buffer is filled by hand; the last one records what a fake scanner delivers. Frames carry values
 * that tell their number, so the order of play can be read from the first byte. Each test works in
 * its own temporary folder, which the file numbering depends on.
 */
#include "calibration/toolkit/cont_scan_recording.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::TempDir;

// Replay only looks for the "Camera H" line that ends this header; the counts in it are not
// parsed.
const char kHeader[] =
    "CameraCount 2\nCamera A 3\nCamera B 3\nCamera C 0\nCamera D 0\nCamera E 0\nCamera F 0\nCamera G 0\n"
    "Camera H 0\n";

// An engine with a gray picture of `width` pixels in cameras A and B, without a scanner.
struct Engine {
  // The folders are set last because the recorder's constructor points both of them at the common
  // recordings folder.
  explicit Engine(const std::string& folder, int width = 6) {
    scan.m_Pic.m_PicData = PIC_GRAY;
    EXPECT_TRUE(scan.TakePictureBuffer(width));
    scan.m_iRawLength = width;
    scan.m_Pic.m_iWidth = width;
    scan.m_Pic.m_BiC[0] = width / 2;
    scan.m_Pic.m_BiC[1] = width - width / 2;
    scan.InitializeReccorder();
    recorder = scan.Reccorder();
    recorder->m_sRecordFolder = folder;
    recorder->m_sReplayFolder = folder;
  }
  void Fill(int value) {
    for (int i = 0; i < scan.m_Pic.m_iWidth; ++i) scan.m_Pic.Data()[i] = static_cast<std::uint8_t>(value + i);
  }
  // The first pixel of the channel line and not of the buffer, so it changes only once a replayed
  // frame has been split.
  int Played() const { return scan.m_pGreen[0]; }

  CContScan scan;
  CContScanReccorder* recorder = nullptr;
};

// Byte i of frame f is 10 * f + i + 1: frame 0 starts with 1, frame 1 with 11. The extra bytes
// stand for a last frame that was cut off.
std::string Frames(int count, int width, int extra = 0) {
  std::string bytes;
  for (int f = 0; f < count; ++f)
    for (int i = 0; i < width; ++i) bytes += static_cast<char>(10 * f + i + 1);
  bytes.append(static_cast<std::size_t>(extra), 'x');
  return bytes;
}

TEST(ContScanRecording, AStartAndStopInOneStepLeaveTheHeaderOnly) {
  TempDir dir;
  Engine engine(dir.Path().string());
  engine.Fill(50);
  engine.recorder->m_bStartRecording = true;
  engine.recorder->m_bStopRecording = true;
  engine.recorder->Do();
  EXPECT_FALSE(engine.recorder->m_bRecording);
  // The engine sets the counts of cameras A and B only; the other six show what the picture holds
  // for them. No byte of the buffer follows the header.
  EXPECT_EQ(TempDir::Read(dir.File("_OSA.osa")),
            "CameraCount 0\nCamera A 3\nCamera B 3\nCamera C -1\nCamera D -1\nCamera E 0\nCamera F 0\nCamera G 0\n"
            "Camera H 0\n");
}

TEST(ContScanRecording, EachStepAppendsTheBufferOfThatStep) {
  TempDir dir;
  Engine engine(dir.Path().string());
  engine.recorder->m_bStartRecording = true;
  for (int step = 0; step < 3; ++step) {
    engine.Fill(10 * step + 1);
    engine.recorder->Do();
  }
  // The stopping step and the idle one after it must add nothing to the three frames.
  engine.recorder->m_bStopRecording = true;
  engine.recorder->Do();
  engine.recorder->Do();
  const std::string file = TempDir::Read(dir.File("_OSA.osa"));
  // "Camera H 0\n" is 11 characters long, so the rest of the file is frame data.
  EXPECT_EQ(file.substr(file.find("Camera H 0\n") + 11), Frames(3, 6));
}

TEST(ContScanRecording, NewRecordingsTakeTheNextNumberAndReplayTakesTheHighest) {
  TempDir dir;
  dir.Write("_OSA.osa", std::string(kHeader) + Frames(1, 6));
  dir.Write("_OSA-1.osa", std::string(kHeader) + Frames(2, 6));
  Engine replay(dir.Path().string());
  replay.recorder->m_bStartReplay = true;
  replay.recorder->Do();
  EXPECT_TRUE(replay.recorder->m_bReplaying);
  EXPECT_EQ(replay.recorder->m_sReplayFile, dir.File("_OSA-1.osa"));
  EXPECT_EQ(replay.recorder->m_iFrameCount, 2);

  Engine record(dir.Path().string());
  record.recorder->m_bStartRecording = true;
  record.recorder->Do();
  EXPECT_EQ(record.recorder->m_sRecordFile, dir.File("_OSA-2.osa"));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"_OSA-1.osa", "_OSA-2.osa", "_OSA.osa"}));
}

TEST(ContScanRecording, FreeRunWrapsAndAStepBackAtTheStartGoesToTheLast) {
  TempDir dir;
  dir.Write("_OSA-0.osa", std::string(kHeader) + Frames(5, 6));
  Engine engine(dir.Path().string());
  engine.recorder->m_bStartReplay = true;
  std::vector<int> played;
  for (int step = 0; step < 6; ++step) {
    engine.recorder->Do();
    played.push_back(engine.Played());
  }
  // Five frames in six steps: after 41 the index wraps and frame 0 plays again.
  EXPECT_EQ(played, (std::vector<int>{1, 11, 21, 31, 41, 1}));

  engine.recorder->m_bStopReplay = true;
  engine.recorder->Do();
  EXPECT_FALSE(engine.recorder->m_bReplaying);
  // A new start puts the index back to 0, although the free run had left it at 1.
  engine.recorder->m_bStartReplay = true;
  engine.recorder->m_bStepMode = true;
  engine.recorder->Do();  // no step requested: frame 0 again and again
  EXPECT_EQ(engine.recorder->m_iFrame, 0);
  engine.recorder->m_bStepBackward = true;
  // The frame is read before the index moves: this step still plays frame 0, and only the next one
  // plays frame 4, whose first byte is 41.
  engine.recorder->Do();
  EXPECT_EQ(engine.Played(), 1);
  EXPECT_EQ(engine.recorder->m_iFrame, 4);
  engine.recorder->Do();
  EXPECT_EQ(engine.Played(), 41);
  engine.recorder->m_bStepForward = true;
  engine.recorder->Do();
  EXPECT_EQ(engine.recorder->m_iFrame, 0);
}

TEST(ContScanRecording, OnlyWholeFramesArePlayed) {
  struct Case {
    const char* name;
    std::string file;
    int frames;
  };
  // 17 data bytes hold two frames of 6. Without a "Camera H" line the search for the header's end
  // uses up the file, which leaves no frame.
  const Case cases[] = {
      {"partial last frame", std::string(kHeader) + Frames(2, 6, 5), 2},
      {"exact", std::string(kHeader) + Frames(2, 6), 2},
      {"no Camera H line", "CameraCount 1\nCamera A 6\n" + Frames(3, 6), 0},
      {"header only", kHeader, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("_OSA-7.osa", c.file);
    Engine engine(dir.Path().string());
    engine.Fill(200);
    engine.recorder->m_bStartReplay = true;
    std::vector<int> played;
    for (int step = 0; step < 4; ++step) {
      // Refilled before each step, so a first byte of 200 proves that the replay left the buffer
      // alone.
      engine.Fill(200);
      engine.recorder->Do();
      played.push_back(engine.scan.m_Pic.Data()[0]);
    }
    EXPECT_EQ(engine.recorder->m_iFrameCount, c.frames);
    const std::vector<int> expected = c.frames == 2 ? std::vector<int>{1, 11, 1, 11} : std::vector<int>(4, 200);
    EXPECT_EQ(played, expected);
  }
}

TEST(ContScanRecording, WithoutAPictureWidthReplayDoesNotStart) {
  TempDir dir;
  dir.Write("_OSA-1.osa", std::string(kHeader) + Frames(2, 6));
  Engine engine(dir.Path().string());
  // A width of 0 makes the frame 0 bytes long, and the start is given up before the replay flag is
  // set.
  engine.scan.m_Pic.m_iWidth = 0;
  engine.recorder->m_bStartReplay = true;
  engine.recorder->Do();
  EXPECT_FALSE(engine.recorder->m_bReplaying);
}

class ContScanRecordingScannerTest : public qx::testing::CalibrationScannerTest {};

// Recording straight from the scanner: the buffer read in the step that starts the
// recording is its first frame, and the header holds the scanner's camera count.
TEST_F(ContScanRecordingScannerTest, RecordsTheBuffersReadFromTheScanner) {
  TempDir out;
  CScanner scanner(clock);
  scanner.SetScannerHandle(kHandle);
  Bytes c1(255, 0), c4(255, 0);
  c1[3] = c4[3] = 250;
  c1[19] = 1;
  c1[31] = 0x60;  // 96/1200 inch: 24 pixels at 300 dpi
  c4[39] = 1;
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC4, c4);
  // The big-endian word 4: camera A delivers 4 bytes a line, which is also the "Camera A 4" of the
  // header.
  fake.SetReadData(0xFF, 2, {0, 4});
  Bytes page(200);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
  // Each read returns 4 bytes, so three steps record the first 12 bytes of the page.
  fake.SetScanPage(page, 4);
  CContScan scan(&scanner);
  scan.m_iResolution = 300;
  ASSERT_EQ(scan.InitScan(kScanModeGray), 0);
  scan.InitializeReccorder();
  scan.Reccorder()->m_sRecordFolder = out.Path().string();
  scan.Reccorder()->m_bStartRecording = true;
  for (int step = 0; step < 3; ++step) ASSERT_EQ(scan.DoScan_2(), 0);
  const std::string file = TempDir::Read(out.File("_OSA.osa"));
  ASSERT_EQ(file.rfind("CameraCount 1\nCamera A 4\nCamera B 0\n", 0), 0u) << file;
  const std::string frames = file.substr(file.find("Camera H 0\n") + 11);
  EXPECT_EQ(frames, std::string(reinterpret_cast<const char*>(page.data()), 12));
}

}  // namespace
