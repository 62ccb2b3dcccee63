#pragma once

// The in-memory picture every calibration procedure measures: run-length black-and-white,
// 8-bit gray or 24-bit RGB pixels, with how many bytes of each line belong to each of the
// up to eight cameras A..H lying side by side.
//
// Bounds: no operation reads or writes outside the buffer. Sizes are worked out in 64-bit
// arithmetic; a picture of more than kMaxPictureBytes bytes is refused (false). Operations
// whose geometry does not fit the data held (width x height x bytes per pixel above the
// bytes received) answer false, or leave the picture alone where they return nothing.
// Camera indexes outside 0..7 are ignored by SetPixCamera and refused by GetCameraPart.

#include <cstdint>
#include <cstdio>
#include <vector>

enum PICTURE_DATA { PIC_BW = 0, PIC_GRAY = 1, PIC_RGB = 2, PIC_UNDEFINED = 3 };

// The buffer size is kept in a signed 32-bit field, as the scan and the files expect.
constexpr std::int64_t kMaxPictureBytes = 0x7FFFFFFF;

class CPicture {
 public:
  CPicture();
  ~CPicture();
  CPicture(const CPicture&) = delete;
  CPicture& operator=(const CPicture&) = delete;

  void ResetVariables();
  // False, with the picture reset, when the buffer would exceed kMaxPictureBytes.
  bool Allocate(double widthInch, double heightInch, int resolution, PICTURE_DATA kind);
  bool Allocate_Pix(int width, int height, int resolution, PICTURE_DATA kind);
  bool MakePic(int resolution, int width, int height, PICTURE_DATA kind, int red, int green, int blue);
  bool MakePic(int resolution, double widthInch, double heightInch, PICTURE_DATA kind, int red, int green,
               int blue);

  int BytePerPixel() const { return m_PicData == PIC_RGB ? 3 : 1; }
  bool IsColor() const { return m_PicData == PIC_RGB; }
  bool IsGrayTone() const { return m_PicData == PIC_GRAY; }
  bool IsBW() const { return m_PicData == PIC_BW; }

  int PixCameraA() const { return m_BiC[0] / BytePerPixel(); }
  int PixCameraB() const { return m_BiC[1] / BytePerPixel(); }
  int PixCameraC() const { return m_BiC[2] / BytePerPixel(); }
  int PixCameraD() const { return m_BiC[3] / BytePerPixel(); }
  int PixCameraAB() const { return PixCameraA() + PixCameraB(); }
  int PixCameraABC() const { return PixCameraAB() + PixCameraC(); }
  int PixCameraABCD() const { return PixCameraABC() + PixCameraD(); }
  int PixCamera(int n) const;
  int PixSumCameras(int n) const;
  void SetPixCamera(int n, int pixels);
  int GetCameraCount() const;
  void GetStitchLineArray(int* array, int n) const;
  void GetCameraPix_Indexes(int n, int& first, int& last) const;
  void GetVisualCameraPix_Indexes(int n, int& first, int& last) const;
  int CalculateWidth();
  int CalculateHeight();

  bool GetPixel(int x, int y, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue) const;
  bool SetPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // -1 outside the data or for a channel outside 0..2.
  int GetPixelColorValue(int x, int y, int channel) const;

  bool MakeCopy(const CPicture& source);
  bool MakeCopy(const CPicture& source, int top, int left, int right, int bottom);
  void CopyNonBuffers(const CPicture& source);
  bool Add(const CPicture& other);
  bool GetCameraPart(int camera, CPicture& destination) const;

  void RotatePicture(int cameras);
  void Rotate_Clockwise_90();
  void Rotate_CounterClockwise_90();
  bool Crop_X(int first, int last);
  void HalfPixels_Initialize();
  void HalfPixels();
  bool MakeRGBFromGray();
  bool GrayToRGB();
  bool MakeGrayFromRGB(int channel);
  bool ConvertBWtoGray();
  bool ConvertGrayToBW(int threshold);
  bool ConvertRGBToBW(int channel, int threshold);

  double dResolution() const { return m_iResolution; }
  double dPixPerMm() const { return m_iResolution / 25.4; }
  double dPixFromMM(double mm) const { return m_iResolution * mm / 25.4; }
  int PixFromMM(double mm) const { return static_cast<int>(dPixFromMM(mm)); }
  int MMFromPix(int pixels) const { return static_cast<int>(pixels * 25.4 / m_iResolution); }
  double dMMFromPix(double pixels) const { return pixels * 25.4 / m_iResolution; }

  // Measurements. Rectangles are top, left, right, bottom, inclusive. A rectangle outside
  // the picture or the data held fails as each operation's comment says; none reads
  // outside the buffer or divides by zero.
  bool GetAreaAverage(int top, int left, int right, int bottom, double& red, double& green, double& blue) const;
  bool GetAreaAverage(int top, int left, int right, int bottom, double& intensity) const;
  bool GetGrayAreaAverage(int top, int left, int right, int bottom, double& mean) const;
  bool GetAreaAverageIgnorePossibleDust(int top, int left, int right, int bottom, double& red, double& green,
                                        double& blue, int limit) const;
  // On a gray picture the gray result goes to all three outputs.
  bool GetAreaTopAverage(int percent, int top, int left, int right, int bottom, double& red, double& green,
                         double& blue) const;
  bool GetAreaTopAverage_Gray(int percent, int top, int left, int right, int bottom, double& mean) const;
  // -1 when the block is not inside the picture or holds no pixels.
  int GetIntensityAt(int x, int y, int width, int height) const;
  bool Get_dB(int top, int left, int right, int bottom, double& decibels) const;
  bool GetStandardDeviation(int top, int left, int right, int bottom, double& red, double& green,
                            double& blue) const;
  bool GetStandardDeviation_Gray(int top, int left, int right, int bottom, double& deviation) const;
  int PercentUnder(int level) const;
  bool AverageCollums_RGB(float* red, float* green, float* blue, int x, int y, int columns, int lines) const;
  bool AverageCollums_Gray(float* means, int x, int y, int columns, int lines) const;
  // 100 when the band is not inside the picture or holds fewer than 10 pixels. RGB
  // pictures are sampled by the mean of a pixel's three channels.
  int FindGrayPivot(int left, int right, int lightPercent, int darkPercent) const;
  // 100 when the rectangle is not inside the picture (bottom is first limited to the last
  // line); a level whose walk adds nothing is 0.
  int FindGrayPivot(int left, int right, int top, int bottom, int darkPercent, int lightPercent, int channel,
                    int& lightLevel, int& darkLevel) const;
  // `levels` holds one entry for gray, three for RGB. False, with nothing written, for a
  // rectangle not inside the picture (right and bottom first limited to its last column
  // and line) or a picture that is neither gray nor RGB.
  bool FindPivot(std::uint8_t* levels, int left, int right, int top, int bottom, double darkFraction,
                 double lightFraction, double weight) const;
  // Pixels outside the data add nothing to the sum.
  bool DiffSquars(int size, int x1, int y1, int x2, int y2, double& difference) const;

  // Drawing. Gray pictures take the gray value (or red where only red, green and blue are
  // given); nothing is ever written outside the picture or the data held.
  void MarkAround(int top, int left, int right, int bottom);
  bool MarkLine(int y, int left, int right, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                std::uint8_t gray);
  bool MarkColumn(int x, int top, int bottom, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                  std::uint8_t gray);
  void Mark_Black(int x, int y);
  void SetCollumn(int x, std::uint8_t value);
  void MarkStitchLine(int camera, int lines);
  bool Rectangle(double x, double y, double width, double height, std::uint8_t red, std::uint8_t green,
                 std::uint8_t blue);
  void WriteLetter(char letter, std::uint8_t foreground, std::uint8_t background, int x, int y);
  void WriteText(const char* text, std::uint8_t foreground, std::uint8_t background, int x, int y);

  // Corrections.
  void RemoveBlackColumns(int threshold, int value);
  // The band is clipped to the picture.
  void RemoveDust(double threshold, int distance, int x, int y, int width, int lines);
  static void GetPrePostIndex(std::int64_t& before, std::int64_t& after, int side, int channel,
                              std::int64_t rangeStart, std::int64_t rangeEnd, int bytesPerPixel,
                              std::int64_t position, std::int64_t step);
  void Adjust(int gain, int whitePercent, int blackPercent, bool blackStretch, int lines);
  // Three factors a column; RGB only (false otherwise), true when applied.
  bool QuickAdjust(const double* factors);
  bool Find_White_Black_Point(int& white, int& black) const;

  // Searches. Pixels outside the picture or the data held are never read or written; a
  // search that would need one fails (false, or -1 for FindLine). A picture of the wrong
  // kind fails, with a calibration-log line where the search names a message.
  enum eFindLineMethod { eLinesDarker = 0, eLinesLighter = 1, eColumnsDarker = 2, eColumnsLighter = 3 };
  bool FindHorizontalLineAtPixelColumn(int x, int startLine, int count, int threshold, int& line, bool downward);
  bool FindVerticalLineAtPixelRow(int y, int startColumn, int count, int threshold, int& column, int channel);
  bool FindCenterOfHorizontalLine(int x, int startLine, int endLine, std::uint8_t threshold, double& centre,
                                  int channel);
  bool FindWidthOfHorizontalLine(int x, int startLine, int endLine, std::uint8_t threshold, double& width);
  bool FindCenterOfVerticalLine(int y, int startColumn, int endColumn, std::uint8_t threshold, double& centre,
                                int channel, int largest, int smallest);
  bool FindWidthOfVerticallLine(int y, int startColumn, int endColumn, std::uint8_t threshold, double& width);
  bool FindVerticalLineSidesAtPixelRow(int y, int startColumn, int endColumn, int threshold, int channel,
                                       double& left, double& right);
  bool FindVerticalWhiteLineSidesAtPixelRow(int y, int startColumn, int endColumn, int threshold, int channel,
                                            double& left, double& right);
  bool GetBlackCutFromLeft_SingelColor(int channel, int start, int end, int line, double level, double& position);
  bool GetBlackRiseFromLeft_SingelColor(int channel, int start, int end, int line, double level, double& position);
  bool GetBlackCutFromRight_SingelColor(int channel, int start, int end, int line, double level, double& position);
  bool GetBlackRiseFromRight_SingelColor(int channel, int start, int end, int line, double level,
                                         double& position);
  // -1 also when a bound lies outside the picture.
  int FindLine(int x0, int x1, int y0, int y1, const std::uint8_t* colour, eFindLineMethod method, int count,
               double fraction) const;
  int FindLine(int x0, int x1, int y0, int y1, std::uint8_t level, eFindLineMethod method, int count,
               double fraction) const;
  bool FindGrayBars(std::vector<int>& tops, std::vector<int>& bottoms, int count, int left, int right, int top,
                    int bottom) const;
  bool FindBlackCorner_TopLeft(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY);
  bool FindBlackCorner_TopRight(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY);
  bool FindBlackCorner_DownLeft(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY);
  bool FindBlackCorner_DownRight(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY);
  // Centres of the nearest dark lines left and right of stitch 0..2 on a line (negative:
  // counted from the bottom); the threshold rises by 5 (modulo 256) after each failed
  // attempt, which ends within 256 attempts.
  bool FindStitchLines(double& left, double& right, int stitch, int line);
  // First line only. The flag is ignored by the left-side form.
  bool FindTopFromLeftSide(int step, int distance, int start, int end, int& rise, int& fall, bool flag = false);
  bool FindTopFromRightSide(int step, int distance, int start, int end, int& rise, int& fall, bool flag);
  bool FindVisibelePixelsInLPF(int camera, int channel, int& first, int& last, int margin);
  // The trace ends (true) where no further black pixel lies inside the picture.
  bool SeekBlackUp(int x, int y, int& endX, int& endY, int threshold);
  bool SeekBlackDown(int x, int y, int& endX, int& endY, int threshold);
  bool SeekBlackLeft(int x, int y, int& endX, int& endY, int threshold);
  bool SeekBlackRight(int x, int y, int& endX, int& endY, int threshold);
  // Follow a dark line and leave (x, y) at its end. Pixels outside the picture count as
  // light. A walk that has not ended after 4 x (width + height) + 16 steps (it can step
  // back and forth on pixels exactly at the level) ends with false.
  bool LineSeek_FindDarkUp(int& x, int& y, std::uint8_t& level);
  bool LineSeek_FindDarkDown(int& x, int& y, std::uint8_t& level);
  bool LineSeek_FindDarkLeft(int& x, int& y, std::uint8_t& level);
  bool LineSeek_FindDarkRight(int& x, int& y, std::uint8_t& level);
  // Pixels of the window outside the picture are neither compared nor painted.
  int GetDarkestPoint(int& x, int& y, int width, int height);
  int GetLightestPoint(int& x, int& y, int width, int height);

  void SaveInfo(std::FILE* file) const;
  void LoadInfo(const char* text);
  // False, with the picture reset, when the file cannot be read or exceeds kMaxPictureBytes.
  bool Read_BW(const char* path);

  std::uint8_t* Data() { return m_Buffer; }
  const std::uint8_t* Data() const { return m_Buffer; }
  // Releases the buffer and takes `buffer` (from AllocatePictureBuffer, owned from now
  // on) as the picture's data of `bytes` bytes; the other fields are the caller's.
  void AdoptBuffer(std::uint8_t* buffer, int bytes) { TakeBuffer(buffer, bytes); }
  // Gives the data up to the caller (who frees it with FreePictureBuffer or hands it to
  // AdoptBuffer) and resets the picture.
  std::uint8_t* ReleaseBuffer() {
    std::uint8_t* buffer = m_Buffer;
    m_Buffer = nullptr;
    ResetVariables();
    return buffer;
  }

  int m_BiCSaved[8] = {};
  double m_dEdgeFirst = 0.0;
  double m_dEdgeSecond = 0.0;
  double m_dLineWidth = 0.0;
  int m_iLength = -1;
  int m_iReceived = -1;
  int m_BiC[8] = {};
  bool m_bNoCameraPixelInfo = true;
  int m_iWidth = -1;
  int m_iWidth3 = -1;
  int m_iHeight = -1;
  bool m_bAux = false;
  int m_iResolution = -1;
  PICTURE_DATA m_PicData = PIC_UNDEFINED;
  char m_szMessage[512] = {};

 private:
  // Replaces the buffer with a new one of `bytes` bytes (not cleared) and releases the old.
  void TakeBuffer(std::uint8_t* fresh, int bytes);
  // Bytes of width x height pixels of this kind; -1 above kMaxPictureBytes or when negative.
  std::int64_t PixelBytes(std::int64_t width, std::int64_t height) const;
  bool EncodeRuns(int channel, int threshold);
  void Rotate90(bool clockwise);
  // True when 0 <= top, 0 <= left, right < width, bottom < height, a buffer exists and
  // the rectangle's last byte lies inside the data held.
  // Writes every byte of pixel (x, y) when it lies inside the picture and the data.
  void FillPixel(int x, int y, std::uint8_t value);
  bool PixelInside(int x, int y) const;
  // The byte at pixel (x, y) plus a channel offset of 0..2; false outside the picture or data.
  bool ReadByte(int x, int y, int channel, int& value) const;
  bool FindBlackCorner(int x, int y, int diagonals, int threshold, int stepX, int stepY, int sideX, int& cornerX,
                       int& cornerY);
  // Value of the first line at x, or -1 outside the picture or data.
  int FirstLineByte(int x, int channel = 0) const;
  bool LineSeek(int& x, int& y, int level, int dx, int dy, int windowWidth, int windowHeight);
  bool WalkVerticalLine(int y, int start, int end, int threshold, int channel, bool white, double& left,
                        double& right);
  bool Crossing(int channel, int start, int end, int line, double level, bool fromLeft, bool rise,
                double& position);

  bool RectangleInside(int top, int left, int right, int bottom) const;
  // 256-bin histogram of one byte of each pixel (byte offset `channel` within the pixel).
  void Histogram(int top, int left, int right, int bottom, int channel, std::int64_t* bins) const;

  std::uint8_t* m_Buffer = nullptr;
};

// Writes "AfxMessageBox" and then the text as two calibration-log lines without time stamp.
void AfxMessageBox(const char* text);

// Allocation of picture buffers, shared by every operation that builds a new one.
std::uint8_t* AllocatePictureBuffer(std::int64_t bytes);
void FreePictureBuffer(std::uint8_t* buffer);
