/*
 * Implements the storage side of a picture: sizing and filling its single owned byte buffer,
 * copying and joining pictures, turning, cropping and halving them, and converting between
 * run-length, gray and RGB data. Nearly every operation rests on three shared facts: m_iLength is
 * the capacity, m_iReceived is how much of it holds data, and m_BiC holds bytes per line for each
 * camera, not pixels. Operations that change the layout build a fresh buffer, swap it in, and then
 * bring the kind, width and camera counts into line with it. Width and height of incoming data are
 * derived afterwards by CalculateWidth and CalculateHeight.
 */
#include "calibration/toolkit/picture.h"

#include <algorithm>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "runtime/port_memory.h"

// The size is narrowed to unsigned int, so it has to be bounded before the call; the callers here
// keep it within kMaxPictureBytes, which fits. The bytes are not cleared.
std::uint8_t* AllocatePictureBuffer(std::int64_t bytes) {
  // orm_malloc refuses nothing it can serve; a zero-byte request still yields a block.
  return static_cast<std::uint8_t*>(orm_malloc(eMemoryTypeDefault, static_cast<unsigned int>(std::max<std::int64_t>(bytes, 1))));
}

// Null is accepted, which lets ResetVariables run on a picture that holds no buffer.
void FreePictureBuffer(std::uint8_t* buffer) {
  if (buffer != nullptr) orm_free(eMemoryTypeDefault, buffer);
}

void AfxMessageBox(const char* text) {
  Log_Msg("AfxMessageBox", false);
  Log_Msg(text != nullptr ? text : "", false);
}

// The member initialisers have already set m_Buffer to null when this body runs, so the release
// inside ResetVariables finds nothing to free.
CPicture::CPicture() { ResetVariables(); }

CPicture::~CPicture() { ResetVariables(); }

// Releases the buffer, so pointers obtained from Data() are dead afterwards. m_BiCSaved, the edge
// and line-width values and m_szMessage keep their contents; Add copies those separately for that
// reason.
void CPicture::ResetVariables() {
  FreePictureBuffer(m_Buffer);
  m_Buffer = nullptr;
  m_iLength = -1;
  m_iReceived = -1;
  for (int i = 0; i < 8; ++i) m_BiC[i] = i < 4 ? -1 : 0;
  m_bNoCameraPixelInfo = true;
  m_iWidth = -1;
  m_iWidth3 = -1;
  m_iHeight = -1;
  m_bAux = false;
  m_iResolution = -1;
  m_PicData = PIC_UNDEFINED;
}

// Takes ownership of the new block. The old one is freed here, so a caller must have finished
// reading it. Capacity and received count both become `bytes`; a caller that needs them to differ
// sets m_iReceived afterwards, as Rotate90 does.
void CPicture::TakeBuffer(std::uint8_t* fresh, int bytes) {
  FreePictureBuffer(m_Buffer);
  m_Buffer = fresh;
  m_iLength = bytes;
  m_iReceived = bytes;
}

// The pixel size comes from m_PicData, so the kind must be set before the call: 100 x 50 gives
// 5000 for gray and 15000 for RGB.
std::int64_t CPicture::PixelBytes(std::int64_t width, std::int64_t height) const {
  if (width < 0 || height < 0) return -1;
  if (width > kMaxPictureBytes || height > kMaxPictureBytes) return -1;
  const std::int64_t bytes = width * height * BytePerPixel();
  return bytes > kMaxPictureBytes ? -1 : bytes;
}

// Reserves room for a picture whose final line count is not known, with 10 percent to spare. 8 x
// 10 inches at 100 pixels an inch gives a width of 800 and about 880000 bytes for gray, three
// times that for RGB. Any kind other than RGB is stored as gray. m_iReceived stays -1, so the
// first Add takes over the description of the picture it appends.
bool CPicture::Allocate(double widthInch, double heightInch, int resolution, PICTURE_DATA kind) {
  ResetVariables();
  m_iResolution = resolution;
  m_PicData = kind == PIC_RGB ? PIC_RGB : PIC_GRAY;
  const double width = static_cast<double>(resolution) * widthInch;
  double bytes = widthInch * heightInch * resolution * resolution * 1.1;
  if (kind == PIC_RGB) bytes *= 3.0;
  // NaN fails both comparisons and is refused with the rest.
  if (!(bytes >= 0.0 && bytes <= static_cast<double>(kMaxPictureBytes)) || !(width >= 0.0 && width <= kMaxPictureBytes)) {
    ResetVariables();
    return false;
  }
  m_iWidth = static_cast<int>(width);
  m_iLength = static_cast<int>(bytes);
  m_iHeight = 0;
  m_Buffer = AllocatePictureBuffer(m_iLength);
  return true;
}

// Reserves exactly width x height pixels and presets them to 255. The preset bytes do not count as
// data: m_iReceived and m_iHeight start at 0, and Add raises both as lines arrive.
bool CPicture::Allocate_Pix(int width, int height, int resolution, PICTURE_DATA kind) {
  ResetVariables();
  m_iResolution = resolution;
  m_PicData = kind == PIC_RGB ? PIC_RGB : PIC_GRAY;
  const std::int64_t bytes = PixelBytes(width, height);
  if (bytes < 0) {
    ResetVariables();
    return false;
  }
  m_iWidth = width;
  m_iWidth3 = 3 * width;
  m_iReceived = 0;
  m_iLength = static_cast<int>(bytes);
  m_iHeight = 0;
  m_Buffer = AllocatePictureBuffer(bytes);
  std::memset(m_Buffer, 255, static_cast<std::size_t>(bytes));
  return true;
}

// The arguments are checked before ResetVariables, so a refused call leaves the existing picture
// as it was, unlike Allocate and Allocate_Pix. A gray picture is filled with the green value
// alone.
bool CPicture::MakePic(int resolution, int width, int height, PICTURE_DATA kind, int red, int green, int blue) {
  if (width < 1 || height < 1 || resolution < 1) return false;
  if (kind != PIC_GRAY && kind != PIC_RGB) return false;
  for (int value : {red, green, blue})
    if (value < 0 || value > 255) return false;
  const int bpp = kind == PIC_RGB ? 3 : 1;
  const std::int64_t bytes = std::int64_t{width} * height * bpp;
  if (bytes > kMaxPictureBytes) return false;
  ResetVariables();
  m_iResolution = resolution;
  m_PicData = kind;
  m_iWidth = width;
  m_iWidth3 = 3 * width;
  m_iHeight = height;
  for (int& count : m_BiC) count = 0;
  // The whole line is credited to the first camera, in bytes: a 100-pixel RGB line is stored as
  // 300.
  m_BiC[0] = width * bpp;
  m_bNoCameraPixelInfo = false;
  m_Buffer = AllocatePictureBuffer(bytes);
  m_iLength = m_iReceived = static_cast<int>(bytes);
  if (kind == PIC_GRAY) {
    std::memset(m_Buffer, green, static_cast<std::size_t>(bytes));
  } else {
    for (std::int64_t i = 0; i < bytes; i += 3) {
      m_Buffer[i] = static_cast<std::uint8_t>(red);
      m_Buffer[i + 1] = static_cast<std::uint8_t>(green);
      m_Buffer[i + 2] = static_cast<std::uint8_t>(blue);
    }
  }
  return true;
}

bool CPicture::MakePic(int resolution, double widthInch, double heightInch, PICTURE_DATA kind, int red, int green,
                       int blue) {
  const double width = resolution * widthInch;
  const double height = heightInch * resolution;
  // The range test comes before the casts because converting a double that does not fit into int
  // is undefined; NaN fails it too. Fractions are then cut off, so 2.5 inches at 75 pixels an inch
  // gives 187.
  if (!(width >= 0.0 && width <= kMaxPictureBytes && height >= 0.0 && height <= kMaxPictureBytes)) return false;
  return MakePic(resolution, static_cast<int>(width), static_cast<int>(height), kind, red, green, blue);
}

// An unset count of -1 comes back as -1 for gray but as 0 for RGB, since the integer division -1 /
// 3 yields 0.
int CPicture::PixCamera(int n) const {
  if (n < 0 || n > 7) return -1;
  return m_BiC[n] / BytePerPixel();
}

// n = -1 is valid and gives 0, so PixSumCameras(n - 1) is the first column of camera n, even for
// camera 0. With counts of 100 and 120 pixels, camera 1 starts at 100 and the sum up to it is 220.
// Unset cameras add nothing.
int CPicture::PixSumCameras(int n) const {
  if (n < -1 || n > 7) return -1;
  int sum = 0;
  for (int i = 0; i <= n; ++i) sum += std::max(PixCamera(i), 0);
  return sum;
}

void CPicture::SetPixCamera(int n, int pixels) {
  if (n < 0 || n > 7) return;
  m_BiC[n] = pixels * BytePerPixel();
}

// Returns the highest camera with bytes plus one, so gaps are counted: data for cameras 0 and 3
// alone gives 4.
int CPicture::GetCameraCount() const {
  for (int k = 8; k >= 1; --k)
    if (m_BiC[k - 1] > 0) return k;
  return 0;
}

// Entry i is the column just after camera i, where the next one begins; two cameras of 100 pixels
// give 100 and 200. The array must have room for n entries, and entries past index 7 receive -1.
void CPicture::GetStitchLineArray(int* array, int n) const {
  if (array == nullptr) return;
  for (int i = 0; i < n; ++i) array[i] = PixSumCameras(i);
}

// A camera without pixels yields last = first - 1, an empty range.
void CPicture::GetCameraPix_Indexes(int n, int& first, int& last) const {
  first = PixSumCameras(n - 1);
  last = PixSumCameras(n) - 1;
}

// Narrows the camera's range to what shows on the first line by walking inwards from both ends
// over pixels whose first byte is 0 or 1. In RGB that byte is red. With no data held, first stays
// at the camera's first column and last becomes 0.
void CPicture::GetVisualCameraPix_Indexes(int n, int& first, int& last) const {
  int firstColumn = 0;
  int lastColumn = 0;
  GetCameraPix_Indexes(n, firstColumn, lastColumn);
  const int bpp = BytePerPixel();
  const std::int64_t received = m_Buffer != nullptr ? m_iReceived : 0;
  std::int64_t index = std::int64_t{firstColumn} * bpp;
  if (index < 0) index = 0;
  while (index < received && m_Buffer[index] <= 1) index += bpp;
  first = static_cast<int>(index / bpp);
  index = std::min<std::int64_t>(std::int64_t{lastColumn} * bpp, received - 1);
  while (index > 0 && m_Buffer[index] <= 1) index -= bpp;
  last = index > 0 ? static_cast<int>(index / bpp) : 0;
}

// Gray and RGB widths come from the camera counts, while any other kind is read as runs. The
// return value differs too: m_iWidth3 for gray and RGB, m_iWidth otherwise. The callers in this
// class use the fields instead.
int CPicture::CalculateWidth() {
  m_iWidth = 0;
  if (m_PicData == PIC_GRAY || m_PicData == PIC_RGB) {
    m_iWidth = m_BiC[4] < 0 ? PixSumCameras(3) : PixSumCameras(7);
    m_iWidth3 = 3 * m_iWidth;
    return m_iWidth3;
  }
  if (m_iReceived < 1 || m_Buffer == nullptr) return m_iWidth;
  int width = 0;
  // The first line ends at its zero byte, and the low seven bits of each byte before it are a run
  // length: 0x85, 0x03, 0x00 is 5 + 3 = 8 pixels.
  for (int i = 0; i < m_iReceived && m_Buffer[i] != 0; ++i) width += m_Buffer[i] & 0x7F;
  m_iWidth = width;
  m_iWidth3 = 3 * width;
  m_BiC[0] = width;
  for (int i = 1; i < 8; ++i) m_BiC[i] = 0;
  return m_iWidth;
}

// For gray and RGB only complete lines count: 1050 gray bytes at width 100 give 10. In run-length
// data each zero byte closes a line, so the zeros are counted. The width is worked out first if it
// is not yet known.
int CPicture::CalculateHeight() {
  m_iHeight = 0;
  if (m_iReceived < 1 || m_Buffer == nullptr) return 0;
  if (m_PicData == PIC_GRAY || m_PicData == PIC_RGB) {
    if (m_iWidth < 1) {
      CalculateWidth();
      if (m_iWidth < 1) return 0;
    }
    m_iHeight = m_iReceived / (m_PicData == PIC_RGB ? m_iWidth3 : m_iWidth);
    return m_iHeight;
  }
  int lines = 0;
  for (int i = 0; i < m_iReceived; ++i) lines += m_Buffer[i] == 0 ? 1 : 0;
  m_iHeight = lines;
  return m_iHeight;
}

// Only the position in the data is tested, not x against the line, so x equal to m_iWidth
// addresses the first pixel of the next line. The outputs are left untouched on false.
bool CPicture::GetPixel(int x, int y, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue) const {
  const int bpp = BytePerPixel();
  const std::int64_t index = (std::int64_t{y} * m_iWidth + x) * bpp;
  if (m_Buffer == nullptr || index < 0 || index + bpp > m_iReceived) return false;
  red = m_Buffer[index];
  green = bpp == 3 ? m_Buffer[index + 1] : red;
  blue = bpp == 3 ? m_Buffer[index + 2] : red;
  return true;
}

// x and y are tested against the picture's width and height, so a column past the edge cannot land
// on another line. m_iHeight must therefore be up to date. Gray pictures store red and ignore the
// other two values.
bool CPicture::SetPixel(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  if (x < 0 || x >= m_iWidth || y < 0 || y >= m_iHeight) return false;
  const int bpp = BytePerPixel();
  const std::int64_t index = (std::int64_t{y} * m_iWidth + x) * bpp;
  if (m_Buffer == nullptr || index + bpp > m_iReceived) return false;
  m_Buffer[index] = red;
  if (bpp == 3) {
    m_Buffer[index + 1] = green;
    m_Buffer[index + 2] = blue;
  }
  return true;
}

// `channel` is a byte offset within an RGB pixel; for other kinds it is ignored.
int CPicture::GetPixelColorValue(int x, int y, int channel) const {
  const bool rgb = m_PicData == PIC_RGB;
  if (rgb && (channel < 0 || channel > 2)) return -1;
  const std::int64_t index = (std::int64_t{y} * m_iWidth + x) * BytePerPixel() + (rgb ? channel : 0);
  if (m_Buffer == nullptr || index < 0 || index >= m_iReceived) return -1;
  return m_Buffer[index];
}

// Afterwards m_iLength and m_iReceived describe the source's buffer while m_Buffer is null. The
// caller must attach a buffer or correct the sizes before the picture is used, as MakeCopy and Add
// do.
void CPicture::CopyNonBuffers(const CPicture& source) {
  ResetVariables();
  std::memcpy(m_BiC, source.m_BiC, sizeof m_BiC);
  m_iLength = source.m_iLength;
  m_iReceived = source.m_iReceived;
  m_bNoCameraPixelInfo = source.m_bNoCameraPixelInfo;
  m_bAux = source.m_bAux;
  m_iWidth = source.m_iWidth;
  m_iWidth3 = source.m_iWidth3;
  m_iHeight = source.m_iHeight;
  m_iResolution = source.m_iResolution;
  m_PicData = source.m_PicData;
}

bool CPicture::MakeCopy(const CPicture& source) {
  // Resetting first would free the very data to be copied, so a self-copy only reports whether
  // there is data.
  if (&source == this) return m_iReceived >= 1;
  ResetVariables();
  if (source.m_iReceived < 1 || source.m_Buffer == nullptr) return false;
  CopyNonBuffers(source);
  // The copy is as large as the data received. Spare capacity of the source is not carried over,
  // so a later Add to the copy finds no room.
  m_Buffer = AllocatePictureBuffer(source.m_iReceived);
  std::memcpy(m_Buffer, source.m_Buffer, static_cast<std::size_t>(source.m_iReceived));
  m_iLength = m_iReceived = source.m_iReceived;
  return true;
}

bool CPicture::MakeCopy(const CPicture& source, int top, int left, int right, int bottom) {
  if (&source == this) return false;
  ResetVariables();
  if ((source.m_PicData != PIC_GRAY && source.m_PicData != PIC_RGB) || source.m_iReceived < 1 ||
      source.m_Buffer == nullptr)
    return false;
  top = std::max(top, 0);
  left = std::max(left, 0);
  // The limits are inclusive and clipped to the source's stored width and height, so the source's
  // m_iHeight must have been calculated beforehand.
  bottom = std::min(bottom, source.m_iHeight - 1);
  right = std::min(right, source.m_iWidth - 1);
  if (right < left || bottom < top) return false;
  const int bpp = source.BytePerPixel();
  // The rectangle must lie inside the data actually held.
  if ((std::int64_t{bottom} * source.m_iWidth + right + 1) * bpp > source.m_iReceived) return false;
  m_PicData = source.m_PicData;
  m_iResolution = source.m_iResolution;
  m_iWidth = right - left + 1;
  m_iWidth3 = 3 * m_iWidth;
  m_iHeight = bottom - top + 1;
  // Each camera keeps the columns it shares with the rectangle. With two cameras of 100 pixels,
  // left 50 and right 149, both keep 50. SetPixCamera converts to bytes through m_PicData, which
  // is why the kind is assigned above.
  for (int n = 0; n < 8; ++n) {
    const int from = std::max(source.PixSumCameras(n - 1), left);
    const int to = std::min(source.PixSumCameras(n) - 1, right);
    SetPixCamera(n, std::max(to - from + 1, 0));
  }
  const std::int64_t bytes = PixelBytes(m_iWidth, m_iHeight);
  if (bytes < 1) return false;
  m_Buffer = AllocatePictureBuffer(bytes);
  m_iLength = m_iReceived = static_cast<int>(bytes);
  const std::size_t lineBytes = static_cast<std::size_t>(m_iWidth) * bpp;
  for (int y = 0; y < m_iHeight; ++y)
    std::memcpy(m_Buffer + y * lineBytes,
                source.m_Buffer + ((std::int64_t{top} + y) * source.m_iWidth + left) * bpp, lineBytes);
  return true;
}

// Appends the other picture's bytes behind those already received. Kinds and widths are not
// compared once data is present, so the caller must join only matching pictures.
bool CPicture::Add(const CPicture& other) {
  if (&other == this) return false;
  if (m_iReceived < 1) {
    std::uint8_t* buffer = m_Buffer;
    const int length = m_iLength;
    // CopyNonBuffers starts with a reset that would free m_Buffer, so the reserved block is
    // detached here and put back with its own capacity afterwards.
    m_Buffer = nullptr;
    CopyNonBuffers(other);
    std::memcpy(m_BiCSaved, other.m_BiCSaved, sizeof m_BiCSaved);
    m_dEdgeFirst = other.m_dEdgeFirst;
    m_dEdgeSecond = other.m_dEdgeSecond;
    m_dLineWidth = other.m_dLineWidth;
    std::memcpy(m_szMessage, other.m_szMessage, sizeof m_szMessage);
    m_Buffer = buffer;
    m_iLength = length;
    // CopyNonBuffers brought in the other picture's received count, but none of its bytes have
    // been copied yet.
    m_iReceived = 0;
  }
  bool appended = true;
  const std::int64_t adding = other.m_Buffer != nullptr ? std::max(other.m_iReceived, 0) : 0;
  if (adding > 0) {
    // The append is all or nothing and the buffer never grows: with a capacity of 1000 and 900
    // received, adding 200 bytes is refused and the data stays as it was.
    if (m_Buffer != nullptr && std::int64_t{m_iReceived} + adding <= m_iLength) {
      std::memcpy(m_Buffer + m_iReceived, other.m_Buffer, static_cast<std::size_t>(adding));
      m_iReceived += static_cast<int>(adding);
    } else {
      appended = false;
    }
  }
  CalculateHeight();
  return appended;
}

// Copies one camera's columns into a picture of their own. The byte count stays at the same camera
// index with the others at 0, so the part still tells which camera it came from. A camera without
// pixels can succeed with zero width; a failure leaves the destination reset, except when it is
// this picture itself.
bool CPicture::GetCameraPart(int camera, CPicture& destination) const {
  if (&destination == this) return false;
  destination.ResetVariables();
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) return false;
  if (camera < 0 || camera > 7 || m_Buffer == nullptr) return false;
  const int bpp = BytePerPixel();
  const int first = PixSumCameras(camera - 1);
  const int width = std::max(m_BiC[camera], 0) / bpp;
  // Both conditions are needed for the line copies below: the camera's columns must end within the
  // line, and every line must be present in the data.
  if (m_iHeight < 0 || std::int64_t{first} + width > m_iWidth ||
      std::int64_t{m_iHeight} * m_iWidth * bpp > m_iReceived)
    return false;
  destination.m_PicData = m_PicData;
  destination.m_iResolution = m_iResolution;
  destination.m_iHeight = m_iHeight;
  for (int& count : destination.m_BiC) count = 0;
  destination.m_BiC[camera] = m_BiC[camera];
  destination.m_iWidth = width;
  destination.m_iWidth3 = 3 * width;
  const std::int64_t bytes = std::int64_t{width} * m_iHeight * bpp;
  destination.m_Buffer = AllocatePictureBuffer(bytes);
  destination.m_iLength = destination.m_iReceived = static_cast<int>(bytes);
  const std::size_t lineBytes = static_cast<std::size_t>(width) * bpp;
  for (int y = 0; y < m_iHeight; ++y)
    std::memcpy(destination.m_Buffer + y * lineBytes, m_Buffer + (std::int64_t{y} * m_iWidth + first) * bpp,
                lineBytes);
  return true;
}

// Swapping pixels from both ends towards the middle turns the picture by 180 degrees in place,
// provided the data consists of whole lines. Width and height stay valid.
void CPicture::RotatePicture(int cameras) {
  if (m_Buffer != nullptr && m_iReceived > 0) {
    const int bpp = BytePerPixel();
    const std::int64_t pixels = m_iReceived / bpp;
    std::uint8_t* low = m_Buffer;
    std::uint8_t* high = m_Buffer + (pixels - 1) * bpp;
    while (low < high) {
      // Bytes are exchanged channel by channel, so red, green and blue keep their order within a
      // pixel.
      for (int c = 0; c < bpp; ++c) std::swap(low[c], high[c]);
      low += bpp;
      high -= bpp;
    }
  }
  // The first `cameras` counts change places with the picture: 100 and 120 become 120 and 100.
  // This happens even when no data is held.
  if (cameras >= 2 && cameras <= 8) std::reverse(m_BiC, m_BiC + cameras);
}

void CPicture::Rotate90(bool clockwise) {
  const int w = m_iWidth;
  const int h = m_iHeight;
  const int bpp = BytePerPixel();
  if (m_Buffer == nullptr || w < 1 || h < 1 || std::int64_t{w} * h * bpp > m_iReceived) return;
  std::uint8_t* fresh = AllocatePictureBuffer(m_iLength);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::int64_t line = clockwise ? x : w - 1 - x;
      const std::int64_t column = clockwise ? h - 1 - y : y;
      std::memcpy(fresh + (line * h + column) * bpp, m_Buffer + (std::int64_t{y} * w + x) * bpp, bpp);
    }
  // TakeBuffer sets m_iReceived to the full capacity, so the real count is kept here and restored.
  const int received = m_iReceived;
  TakeBuffer(fresh, m_iLength);
  m_iReceived = received;
  m_iWidth = h;
  m_iHeight = w;
  m_iWidth3 = 3 * h;
  // The cameras' columns have become lines, so the old split no longer describes a line and the
  // whole new width goes to the first camera.
  for (int& count : m_BiC) count = 0;
  m_BiC[0] = h * bpp;
}

void CPicture::Rotate_Clockwise_90() { Rotate90(true); }

void CPicture::Rotate_CounterClockwise_90() { Rotate90(false); }

// Keeps the columns first to last, both included, so 10 to 19 leaves a width of 10. The division
// into cameras is given up and the first camera receives the whole line.
bool CPicture::Crop_X(int first, int last) {
  if (first < 0 || last >= m_iWidth || last < first || m_Buffer == nullptr || m_iHeight < 0) return false;
  const int bpp = BytePerPixel();
  if (std::int64_t{m_iHeight} * m_iWidth * bpp > m_iReceived) return false;
  const int width = last - first + 1;
  const std::int64_t bytes = std::int64_t{m_iHeight} * width * bpp;
  std::uint8_t* fresh = AllocatePictureBuffer(bytes);
  const std::size_t lineBytes = static_cast<std::size_t>(width) * bpp;
  for (int y = 0; y < m_iHeight; ++y)
    std::memcpy(fresh + y * lineBytes, m_Buffer + (std::int64_t{y} * m_iWidth + first) * bpp, lineBytes);
  TakeBuffer(fresh, static_cast<int>(bytes));
  m_iWidth = width;
  m_iWidth3 = 3 * width;
  for (int& count : m_BiC) count = 0;
  m_BiC[0] = width * bpp;
  return true;
}

// Must run once before HalfPixels, which needs both the saved and the halved counts. A second call
// would save the halved values and halve them again.
void CPicture::HalfPixels_Initialize() {
  for (int k = 0; k < 8; ++k) {
    m_BiCSaved[k] = m_BiC[k];
    m_BiC[k] /= 2;
  }
  CalculateWidth();
}

// Drops every second pixel of one line at the start of the buffer, camera by camera, and closes
// the gaps. With two cameras of 4 pixels, pixels 0, 2, 4 and 6 end up at 0 to 3. m_iReceived is
// not changed.
void CPicture::HalfPixels() {
  if (m_Buffer == nullptr || m_iReceived < 1) return;
  const int bpp = BytePerPixel();
  const std::int64_t pixelsHeld = m_iReceived / bpp;
  std::int64_t oldStart = 0;
  std::int64_t newStart = 0;
  for (int k = 0; k < 8; ++k) {
    if (m_BiCSaved[k] <= 0) continue;
    const int count = std::max(m_BiC[k], 0) / bpp;
    for (int i = 0; i < count; ++i) {
      const std::int64_t from = oldStart + 2 * std::int64_t{i};
      const std::int64_t to = newStart + i;
      if (from >= pixelsHeld || to >= pixelsHeld) break;
      // After HalfPixels_Initialize the target never lies ahead of the source, so working forwards
      // in place overwrites no pixel still needed. The first pixel is copied onto itself, which
      // memmove permits and memcpy does not.
      std::memmove(m_Buffer + to * bpp, m_Buffer + from * bpp, bpp);
    }
    oldStart += m_BiCSaved[k] / bpp;
    newStart += std::max(m_BiC[k], 0) / bpp;
  }
}

bool CPicture::MakeRGBFromGray() {
  if (m_PicData != PIC_GRAY || m_Buffer == nullptr || m_iWidth < 1) return false;
  // The height is taken from the data rather than m_iHeight, and an incomplete last line is
  // dropped.
  const std::int64_t height = m_iReceived / m_iWidth;
  const std::int64_t bytes = std::int64_t{m_iWidth} * height * 3;
  if (bytes < 1 || bytes > kMaxPictureBytes) return false;
  std::uint8_t* fresh = AllocatePictureBuffer(bytes);
  for (std::int64_t i = 0; i < bytes / 3; ++i) fresh[3 * i] = fresh[3 * i + 1] = fresh[3 * i + 2] = m_Buffer[i];
  TakeBuffer(fresh, static_cast<int>(bytes));
  m_PicData = PIC_RGB;
  // The counts are bytes per line, so they triple with the pixel size and PixCamera keeps giving
  // the same number of pixels.
  for (int& count : m_BiC) count *= 3;
  return true;
}

// Unlike MakeRGBFromGray, this does not test m_PicData and relies on m_iHeight. The result is
// three times all the bytes received, and whatever lies beyond width x height stays 0.
bool CPicture::GrayToRGB() {
  if (m_Buffer == nullptr || m_iReceived < 0 || std::int64_t{m_iReceived} * 3 > kMaxPictureBytes) return false;
  const std::int64_t bytes = std::int64_t{m_iReceived} * 3;
  std::uint8_t* fresh = AllocatePictureBuffer(bytes);
  std::memset(fresh, 0, static_cast<std::size_t>(bytes));
  // Only the pixels of the current geometry that the data holds are widened.
  const std::int64_t pixels =
      std::min<std::int64_t>(std::max(m_iWidth, 0) * std::int64_t{std::max(m_iHeight, 0)}, m_iReceived);
  for (std::int64_t i = 0; i < pixels; ++i) fresh[3 * i] = fresh[3 * i + 1] = fresh[3 * i + 2] = m_Buffer[i];
  TakeBuffer(fresh, static_cast<int>(bytes));
  for (int& count : m_BiC) count *= 3;
  m_PicData = PIC_RGB;
  return true;
}

// Picks a single channel as the gray value, without mixing the three.
bool CPicture::MakeGrayFromRGB(int channel) {
  if (m_PicData != PIC_RGB || m_iWidth3 == 0 || m_Buffer == nullptr || channel < 0 || channel > 2) return false;
  const std::int64_t height = m_iReceived / m_iWidth3;
  const std::int64_t bytes = height * m_iWidth;
  // m_iWidth and m_iWidth3 are separate public fields; this test keeps the loop within the data if
  // they do not agree.
  if (bytes < 1 || bytes * 3 > m_iReceived) return false;
  std::uint8_t* fresh = AllocatePictureBuffer(bytes);
  for (std::int64_t i = 0; i < bytes; ++i) fresh[i] = m_Buffer[3 * i + channel];
  TakeBuffer(fresh, static_cast<int>(bytes));
  m_PicData = PIC_GRAY;
  for (int& count : m_BiC) count /= 3;
  return true;
}

// m_iWidth must already be known, for example from CalculateWidth, because CalculateHeight only
// counts lines for this kind. Pixels are written one after another, so lines fall into place when
// the runs of each add up to m_iWidth.
bool CPicture::ConvertBWtoGray() {
  if (m_PicData != PIC_BW || m_Buffer == nullptr) return false;
  CalculateHeight();
  const std::int64_t total = PixelBytes(m_iWidth, m_iHeight);
  if (total < 1) return false;
  std::uint8_t* fresh = AllocatePictureBuffer(total);
  // Lines shorter than the width (a damaged run table) leave black behind them, not
  // whatever the allocator handed out.
  std::memset(fresh, 0, static_cast<std::size_t>(total));
  std::int64_t position = 0;
  for (int i = 0; i < m_iReceived && position < total; ++i) {
    const std::uint8_t run = m_Buffer[i];
    if (run == 0) continue;
    // The last run is cut to the space left, so an overlong one cannot write past the buffer.
    const std::int64_t length = std::min<std::int64_t>(run & 0x7F, total - position);
    std::memset(fresh + position, (run & 0x80) != 0 ? 255 : 0, static_cast<std::size_t>(length));
    position += length;
  }
  TakeBuffer(fresh, static_cast<int>(total));
  m_PicData = PIC_GRAY;
  return true;
}

// Each byte carries a run of 1 to 127 pixels, with the top bit set for white, and a zero byte ends
// the line. A white line of 200 pixels becomes 0xFF, 0xC9, 0x00, that is 127 + 73 and the end
// mark.
bool CPicture::EncodeRuns(int channel, int threshold) {
  const int bpp = BytePerPixel();
  // Without one whole pixel there is nothing to encode, and the picture becomes an empty
  // black-and-white one. This counts as success.
  if (m_Buffer == nullptr || m_iReceived < bpp) {
    m_iReceived = 0;
    m_PicData = PIC_BW;
    return true;
  }
  if (m_iWidth < 1) return false;
  const std::int64_t pixels = m_iReceived / bpp;
  // Rounded up so that an incomplete last line has room for its end byte: 450 pixels at width 200
  // make 3 lines.
  const std::int64_t lines = (pixels + m_iWidth - 1) / m_iWidth;
  // Worst case one byte a pixel plus the end of every line; built apart from the input,
  // which an in-place encoder would overtake on alternating pixels.
  const std::int64_t worst = pixels + lines;
  if (worst > kMaxPictureBytes) return false;
  std::uint8_t* fresh = AllocatePictureBuffer(worst);
  std::int64_t out = 0;
  for (std::int64_t start = 0; start < pixels; start += m_iWidth) {
    const std::int64_t end = std::min<std::int64_t>(start + m_iWidth, pixels);
    std::int64_t i = start;
    while (i < end) {
      // A value equal to the threshold counts as white.
      const bool white = m_Buffer[i * bpp + channel] >= threshold;
      int run = 1;
      while (i + run < end && run < 127 && (m_Buffer[(i + run) * bpp + channel] >= threshold) == white) ++run;
      fresh[out++] = static_cast<std::uint8_t>(run | (white ? 0x80 : 0));
      i += run;
    }
    // Runs are at least 1 long, so zero cannot be mistaken for one.
    fresh[out++] = 0;
  }
  // TakeBuffer would make capacity and received count equal; here the capacity is the worst case
  // and the data is usually shorter.
  FreePictureBuffer(m_Buffer);
  m_Buffer = fresh;
  m_iLength = static_cast<int>(worst);
  m_iReceived = static_cast<int>(out);
  m_PicData = PIC_BW;
  return true;
}

bool CPicture::ConvertGrayToBW(int threshold) {
  if (m_PicData != PIC_GRAY) return false;
  // The encoder breaks lines at m_iWidth, so the width is first rebuilt from the camera counts,
  // which must be filled in.
  CalculateWidth();
  return EncodeRuns(0, threshold);
}

bool CPicture::ConvertRGBToBW(int channel, int threshold) {
  if (m_PicData != PIC_RGB || channel < 0 || channel > 2) return false;
  CalculateWidth();
  return EncodeRuns(channel, threshold);
}

void CPicture::SaveInfo(std::FILE* file) const {
  if (file == nullptr) return;
  std::fputs("[PictureInfo]\n", file);
  for (int i = 0; i < 8; ++i) std::fprintf(file, "m_BiC[%d]=%d\n", i, m_BiC[i]);
  std::fprintf(file, "m_iWidth=%d\n", m_iWidth);
  std::fprintf(file, "m_iWidth3=%d\n", m_iWidth3);
  std::fprintf(file, "m_iHeight=%d\n", m_iHeight);
  std::fprintf(file, "m_iResolution=%d\n", m_iResolution);
  // m_PicData is the index into this table, so the order must follow the values of PICTURE_DATA. A
  // value outside the enumeration is written as undefined.
  static const char* const kKinds[] = {"m_PicData=PIC_BW\n", "m_PicData=PIC_GRAY\n", "m_PicData=PIC_RGB\n",
                                       "m_PicData=PIC_UNDEFINED\n"};
  std::fputs(kKinds[m_PicData >= PIC_BW && m_PicData <= PIC_UNDEFINED ? m_PicData : PIC_UNDEFINED], file);
  std::fputs("[PictureInfo End]\n", file);
}

void CPicture::LoadInfo(const char*) { ResetVariables(); }

// Loads the file's bytes as they are and leaves kind, width and height reset. CalculateWidth and
// CalculateHeight read an undefined kind as runs, but ConvertBWtoGray insists on PIC_BW, so the
// caller has to set m_PicData. An empty file succeeds with no bytes received.
bool CPicture::Read_BW(const char* path) {
  ResetVariables();
  if (path == nullptr) return false;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long length = ok ? std::ftell(file) : -1;
  // The length is checked before anything is allocated, because it has to fit the int size fields.
  ok = ok && length >= 0 && length <= kMaxPictureBytes && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok) {
    m_Buffer = AllocatePictureBuffer(length);
    ok = std::fread(m_Buffer, 1, static_cast<std::size_t>(length), file) == static_cast<std::size_t>(length);
    m_iLength = m_iReceived = static_cast<int>(length);
  }
  std::fclose(file);
  // A short read also ends here, so a partly filled buffer is released instead of being kept.
  if (!ok) ResetVariables();
  return ok;
}
