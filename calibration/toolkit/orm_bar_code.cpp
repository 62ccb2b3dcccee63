#include "calibration/toolkit/orm_bar_code.h"

#include <cmath>
#include <cstdint>
#include <climits>
#include <cstring>
#include <map>

namespace {

// Sheet part numbers as printed on the sheets: four digits, a capital letter and three
// digits, beside the generic colour sheet.
const std::map<std::string, int>& PartNumberTable() {
  static const std::map<std::string, int> table = {
      {"COLORSHEET", BarCodeData::eColorSheet},    {"7300C002", BarCodeData::ePartNumber2},
      {"7300C003", BarCodeData::ePartNumber3},     {"7300C004", BarCodeData::ePartNumber4},
      {"7300C005", BarCodeData::ePartNumber5},     {"7300C006", BarCodeData::ePartNumber6},
      {"7300C007", BarCodeData::ePartNumber7},     {"7300C008", BarCodeData::ePartNumber8},
      {"7300C009", BarCodeData::ePartNumber9},     {"7300C010", BarCodeData::ePartNumber10},
      {"7300C011", BarCodeData::ePartNumber11},    {"7300C012", BarCodeData::ePartNumber12},
      {"7300C013", BarCodeData::ePartNumber13},    {"7300C014", BarCodeData::ePartNumber14},
      {"7300C015", BarCodeData::ePartNumber15},    {"7300C016", BarCodeData::ePartNumber16},
      {"7300C017", BarCodeData::ePartNumber17},    {"7300C018", BarCodeData::ePartNumber18},
  };
  return table;
}

// The stem an encoder writes: the text up to its first '.', or the whole text when it
// has none or starts with one.
std::string Stem(const std::string& text) {
  const std::size_t dot = text.find('.');
  return dot == std::string::npos || dot == 0 ? text : text.substr(0, dot);
}

// The cell value of a light (0) bit: just above the threshold.
std::int32_t LightCell(std::int32_t threshold) { return threshold == INT32_MAX ? threshold : threshold + 1; }

// Signed integer form of a word's two bytes (sign and magnitude).
int SignedValue(int high, int low) { return high < 128 ? high * 256 + low : -((high - 128) * 256 + low); }

}  // namespace

int BarCodeData::ParsePartNumber(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto& table = PartNumberTable();
  const auto found = table.find(upper);
  return found == table.end() ? eUnknownPartNumber : found->second;
}

COrmBarCode::COrmBarCode()
    : m_cells{},
      m_bValid{},
      m_iVersion(8),
      m_dWhiteLab{},
      m_dBlackLab{},
      m_uFeatureFlags(0),
      m_uUniqueCode(0),
      m_iUniqueSequence(0),
      m_iPartNumberCode(0),
      m_iThreshold(100) {
  Reset();
}

COrmBarCode::~COrmBarCode() = default;

void COrmBarCode::Reset() {
  for (int row = 0; row < kRows; ++row) {
    const bool frame = row < 2 || row >= kRows - 2;
    for (int column = 0; column < kColumns; ++column) {
      m_cells[row * kColumns + column] = frame ? m_iThreshold / 2 : LightCell(m_iThreshold);
    }
  }
  m_uFeatureFlags = 0;
}

void COrmBarCode::SetCell(int row, int column, std::int32_t value) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  m_cells[row * kColumns + column] = value;
}

std::int32_t COrmBarCode::GetCell(int row, int column) const {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return m_iThreshold;
  return m_cells[row * kColumns + column];
}

int COrmBarCode::CellIndex(int word, int bit) { return (word / 20) * 20 + (word % 20) * kColumns + bit; }

bool COrmBarCode::GetHighLow(int word, int& high, int& low) const {
  if (word < 0 || word >= kWords) return false;
  int bits = 0;
  for (int i = 0; i < 8; ++i) {
    if (m_cells[CellIndex(word, i)] < m_iThreshold) {
      high += 1 << (7 - i);
      ++bits;
    }
    if (m_cells[CellIndex(word, 8 + i)] < m_iThreshold) {
      low += 1 << (7 - i);
      ++bits;
    }
  }
  int check = 0;
  for (int i = 0; i < 4; ++i) {
    if (m_cells[CellIndex(word, 16 + i)] < m_iThreshold) check += 1 << (3 - i);
  }
  return check == 0 || bits == check + 1;
}

bool COrmBarCode::GetInteger(int word, int& value, bool isSigned) const {
  int high = 0;
  int low = 0;
  if (!GetHighLow(word, high, low)) return false;
  value = isSigned ? SignedValue(high, low) : high * 256 + low;
  return true;
}

bool COrmBarCode::GetDouble(int word, double& value) const {
  int high = 0;
  int low = 0;
  if (!GetHighLow(word, high, low)) return false;
  value = high < 128 ? high + low / 256.0 : -((high - 128) + low / 256.0);
  return true;
}

bool COrmBarCode::SetHighLow(int word, int high, int low) {
  if (word < 0 || word >= kWords) return false;
  // A word is eight bits a byte; the callers' sums can carry past that.
  high &= 0xFF;
  low &= 0xFF;
  // Zero is written as a blank word (no dark cell, check 0): it is the only form that reads
  // back as 0 both signed and unsigned, since a word without dark data cells is valid only
  // with check 0. Writing 1 instead turned a zero upper half of a unique code into 65536.
  const std::int32_t dark = m_iThreshold / 2;
  const std::int32_t light = LightCell(m_iThreshold);
  int bits = 0;
  for (int i = 0; i < 8; ++i) {
    const bool highBit = ((high >> (7 - i)) & 1) != 0;
    const bool lowBit = ((low >> (7 - i)) & 1) != 0;
    m_cells[CellIndex(word, i)] = highBit ? dark : light;
    m_cells[CellIndex(word, 8 + i)] = lowBit ? dark : light;
    bits += (highBit ? 1 : 0) + (lowBit ? 1 : 0);
  }
  const int check = bits == 0 ? 0 : (bits - 1) & 0x0F;
  for (int i = 0; i < 4; ++i) m_cells[CellIndex(word, 16 + i)] = ((check >> (3 - i)) & 1) != 0 ? dark : light;
  return true;
}

bool COrmBarCode::SetInteger(int word, int value) {
  // 64 bits so that the magnitude of the most negative int stays defined.
  const std::int64_t v = value;
  if (v >= 0) return SetHighLow(word, static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 255));
  const std::int64_t magnitude = -v;
  return SetHighLow(word, static_cast<int>(((magnitude >> 8) + 128) & 0xFF), static_cast<int>(magnitude & 255));
}

bool COrmBarCode::SetDouble(int word, double value) {
  // A word holds magnitudes below 128 in steps of 1/256; larger ones (and values that are
  // not numbers) are held at the nearest value a word can carry rather than wrapping
  // into a value of the other sign.
  const double kLargest = 127.0 + 255.0 / 256.0;
  if (std::isnan(value)) value = 0.0;
  if (value > kLargest) value = kLargest;
  if (value < -kLargest) value = -kLargest;
  const bool negative = value < 0.0;
  const double magnitude = negative ? -value : value;
  const double whole = std::trunc(magnitude);
  const int high = static_cast<int>(whole) + (negative ? 128 : 0);
  const int low = static_cast<int>(std::trunc((magnitude - whole) * 256.0));
  return SetHighLow(word, high, low);
}

bool COrmBarCode::ReadVersion() {
  m_iVersion = 0;
  int version = 0;
  if (!GetInteger(2, version, true)) return false;
  m_iVersion = version;
  return version >= 1;
}

bool COrmBarCode::ReadWhiteLab() {
  for (double& v : m_dWhiteLab) v = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!GetDouble(3 + i, m_dWhiteLab[i])) return false;
  }
  return true;
}

bool COrmBarCode::ReadBlackLab() {
  for (double& v : m_dBlackLab) v = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!GetDouble(6 + i, m_dBlackLab[i])) return false;
  }
  return true;
}

bool COrmBarCode::ReadFeatureFlags() {
  m_uFeatureFlags = 0;
  if (m_iVersion < 3) return true;
  int flags = 0;
  if (!GetInteger(9, flags, false)) return false;
  m_uFeatureFlags = static_cast<std::uint16_t>(flags);
  if ((m_uFeatureFlags & kFlagNoIT8Name) != 0) {
    // Printed sheets may carry flags 0 written as 1 (encoders that never wrote a blank
    // word), which reads as "no IT8 name": a character in the first name word tells that
    // a name follows after all.
    int first = 0;
    if (GetInteger(22, first, false)) {
      const int character = first & 0xFF;
      if (character != 0x00 && character != 0x20) m_uFeatureFlags &= static_cast<std::uint16_t>(~kFlagNoIT8Name);
    }
  }
  return true;
}

bool COrmBarCode::ReadUniqueCode() {
  m_uUniqueCode = 0;
  m_iUniqueSequence = 0;
  if (m_iVersion < 6 || (m_uFeatureFlags & kFlagUniqueCode) == 0) return true;
  int upper = 0;
  int lower = 0;
  int sequence = 0;
  if (!GetInteger(10, upper, false)) return false;
  m_uUniqueCode = static_cast<std::uint32_t>(upper) << 16;
  if (!GetInteger(11, lower, false)) return false;
  m_uUniqueCode += static_cast<std::uint32_t>(lower);
  if (!GetInteger(12, sequence, true)) return false;
  m_iUniqueSequence = sequence;
  return true;
}

bool COrmBarCode::ReadBatchCode() {
  m_sBatchCode.clear();
  if (m_iVersion < 7 || (m_uFeatureFlags & kFlagBatchCode) == 0) return true;
  char code[7] = {};
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    if (!GetInteger(10 + i, value, true)) return false;
    code[2 * i] = static_cast<char>(value / 256);
    code[2 * i + 1] = static_cast<char>(value & 0xFF);
  }
  m_sBatchCode = code;  // up to the first NUL
  return true;
}

bool COrmBarCode::ReadPartNumber() {
  m_iPartNumberCode = 0;
  if (m_iVersion < 8) return true;
  int code = 0;
  if (!GetInteger(13, code, true) || code < 0) return false;
  m_iPartNumberCode = code;
  return true;
}

const char* COrmBarCode::VersionOneIT8Name(int selector) {
  switch (selector) {
    case 13:
      return "REF13.it8";
    case 18:
      return "REF18.it8";
    default:
      return "REFSTD.it8";
  }
}

bool COrmBarCode::ReadIT8Sheet() {
  m_sIT8Name.clear();
  if (m_iVersion >= 3 && (m_uFeatureFlags & kFlagNoIT8Name) != 0) return true;
  if (m_iVersion == 1) {
    // The first format named one of three reference files by number; an unreadable
    // number selects the general one and does not reject the sheet.
    int selector = 0;
    GetInteger(9, selector, true);
    m_sIT8Name = VersionOneIT8Name(selector);
    return true;
  }
  char name[12] = {};
  for (int i = 0; i < 8; ++i) {
    int value = 0;
    if (!GetInteger(22 + i, value, true)) return false;
    name[i] = static_cast<char>(value & 0xFF);
  }
  if (name[7] == '.') {
    std::memcpy(name + 8, "it8", 3);
    m_sIT8Name = name;  // a NUL among the characters ends the name, as in any text
    return true;
  }
  const std::size_t end = std::strcspn(name, " ");
  m_sIT8Name.assign(name, end);
  m_sIT8Name += ".it8";
  return true;
}

bool COrmBarCode::ReadData() {
  m_bValid[eVersion] = ReadVersion();
  m_bValid[eWhiteLab] = ReadWhiteLab();
  m_bValid[eBlackLab] = ReadBlackLab();
  m_bValid[eFeatureFlags] = ReadFeatureFlags();
  m_bValid[eUniqueCode] = ReadUniqueCode();
  m_bValid[eBatchCode] = ReadBatchCode();
  m_bValid[ePartNumber] = ReadPartNumber();
  m_bValid[eIT8Name] = ReadIT8Sheet();
  // The part number came last to the format; an unreadable one does not reject a sheet.
  return m_bValid[eWhiteLab] && m_bValid[eBlackLab] && m_bValid[eVersion] && m_bValid[eFeatureFlags] &&
         m_bValid[eIT8Name] && m_bValid[eUniqueCode] && m_bValid[eBatchCode];
}

bool COrmBarCode::WriteVersion() { return SetInteger(2, m_iVersion); }

bool COrmBarCode::WriteWhiteLab() {
  for (int i = 0; i < 3; ++i) SetDouble(3 + i, m_dWhiteLab[i]);
  return true;
}

bool COrmBarCode::WriteBlackLab() {
  for (int i = 0; i < 3; ++i) SetDouble(6 + i, m_dBlackLab[i]);
  return true;
}

bool COrmBarCode::WriteFeatureFlags() { return SetInteger(9, m_uFeatureFlags); }

bool COrmBarCode::WriteUniqueCode() {
  if (m_iVersion < 6 || (m_uFeatureFlags & kFlagUniqueCode) == 0) return true;
  SetInteger(10, static_cast<int>(m_uUniqueCode >> 16));
  SetInteger(11, static_cast<int>(m_uUniqueCode & 0xFFFF));
  return SetInteger(12, m_iUniqueSequence % 65536);
}

bool COrmBarCode::WriteBatchCode() {
  if (m_iVersion < 7 || (m_uFeatureFlags & kFlagBatchCode) == 0) return true;
  std::string code = Stem(m_sBatchCode);
  if (code.size() > 6) return false;
  code.resize(6, ' ');
  for (int i = 0; i < 3; ++i) {
    const int first = static_cast<signed char>(code[2 * i]);
    const int second = static_cast<signed char>(code[2 * i + 1]);
    SetInteger(10 + i, first * 256 + second);
  }
  return true;
}

bool COrmBarCode::WritePartNumber() {
  if (m_iVersion < 8) return true;
  return SetInteger(13, m_iPartNumberCode);
}

bool COrmBarCode::WriteIT8Sheet() {
  if ((m_uFeatureFlags & kFlagNoIT8Name) != 0) return true;
  std::string name = Stem(m_sIT8Name);
  if (name.size() > 8) return false;
  name.resize(8, ' ');
  for (int i = 0; i < 8; ++i) SetInteger(22 + i, static_cast<signed char>(name[i]));
  return true;
}

bool COrmBarCode::WriteData() {
  return WriteVersion() && WriteWhiteLab() && WriteBlackLab() && WriteFeatureFlags() && WriteBatchCode() &&
         WriteUniqueCode() && WritePartNumber() && WriteIT8Sheet();
}

bool COrmBarCode::WriteData(const BarCodeData& data) {
  m_iVersion = data.version;
  for (int i = 0; i < 3; ++i) {
    m_dWhiteLab[i] = data.whiteLab[i];
    m_dBlackLab[i] = data.blackLab[i];
  }
  m_uFeatureFlags = data.featureFlags;
  m_sIT8Name = data.it8Name;
  m_sBatchCode = data.batchCode;
  m_uUniqueCode = data.uniqueCode;
  m_iUniqueSequence = data.uniqueSequence;
  m_iPartNumberCode = data.partNumberCode;
  return WriteData();
}

void COrmBarCode::SetReferences(const double* whiteLab, const double* blackLab, const std::string& it8Name) {
  for (int i = 0; i < 3; ++i) {
    m_dWhiteLab[i] = whiteLab[i];
    m_dBlackLab[i] = blackLab[i];
  }
  m_sIT8Name = it8Name;
}
