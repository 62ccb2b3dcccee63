#pragma once

// The two-dimensional bar code printed on every calibration sheet: a grid of 20 rows by
// 40 columns of gray values. Each of its 40 words carries a high byte, a low byte and a
// 4-bit check value; the decoder turns a measured grid into the sheet's fields (format
// version, white and black Lab, feature flags, unique or batch code, part-number code,
// IT8 reference name), the encoder draws those fields into a grid.

#include <cstdint>
#include <string>

// The encoder's input: every field of one bar code.
struct BarCodeData {
  // Codes of the sheet part numbers the bar code can carry; 0 for an unknown text.
  enum PartNumberType {
    eUnknownPartNumber = 0,
    eColorSheet = 1,
    ePartNumber2, ePartNumber3, ePartNumber4, ePartNumber5, ePartNumber6, ePartNumber7,
    ePartNumber8, ePartNumber9, ePartNumber10, ePartNumber11, ePartNumber12, ePartNumber13,
    ePartNumber14, ePartNumber15, ePartNumber16, ePartNumber17, ePartNumber18,
  };

  std::int32_t version = 8;
  double whiteLab[3] = {0.0, 0.0, 0.0};
  double blackLab[3] = {0.0, 0.0, 0.0};
  std::uint16_t featureFlags = 0;
  std::string it8Name;
  std::string batchCode;
  std::uint32_t uniqueCode = 0;
  std::int32_t uniqueSequence = 0;
  std::int32_t partNumberCode = 0;

  // The code of a sheet part-number text, compared without regard to ASCII letter case;
  // 0 when the text is not a known part number.
  static int ParsePartNumber(const std::string& text);
};

class COrmBarCode {
 public:
  static constexpr int kRows = 20;
  static constexpr int kColumns = 40;
  static constexpr int kWords = 40;

  // Feature flags.
  static constexpr std::uint16_t kFlagNoIT8Name = 0x01;
  static constexpr std::uint16_t kFlagUniqueCode = 0x10;
  static constexpr std::uint16_t kFlagBatchCode = 0x20;

  // The validity flag of each field after the last decode.
  enum Field { eWhiteLab, eBlackLab, eVersion, eFeatureFlags, eUniqueCode, eBatchCode, ePartNumber, eIT8Name, eFieldCount };

  COrmBarCode();
  ~COrmBarCode();

  // The blank encoder pattern: rows 0, 1, 18 and 19 dark, the others light; flags 0.
  void Reset();

  // Cells: row 0..19 from the bar code's top, column 0..39 from its left. Out-of-range
  // cells read as the threshold (light) and are not written.
  void SetCell(int row, int column, std::int32_t value);
  std::int32_t GetCell(int row, int column) const;
  // Cells below the threshold are dark (1 bits).
  void SetThreshold(std::int32_t threshold) { m_iThreshold = threshold; }
  std::int32_t GetThreshold() const { return m_iThreshold; }

  // Word access, word 0..39; false for another word number. The getters answer whether
  // the word is valid; `GetHighLow` adds to the caller's values, the others write theirs
  // only for a valid word.
  bool GetHighLow(int word, int& high, int& low) const;
  bool GetInteger(int word, int& value, bool isSigned) const;
  bool GetDouble(int word, double& value) const;
  bool SetHighLow(int word, int high, int low);
  bool SetInteger(int word, int value);
  bool SetDouble(int word, double value);

  // Field decoders: each clears its field first and answers whether it is valid.
  bool ReadVersion();
  bool ReadWhiteLab();
  bool ReadBlackLab();
  bool ReadFeatureFlags();
  bool ReadUniqueCode();
  bool ReadBatchCode();
  bool ReadPartNumber();
  bool ReadIT8Sheet();
  // Every field in dependency order; true when all but the part number are valid.
  bool ReadData();

  // Field encoders; the grid is not reset first.
  bool WriteVersion();
  bool WriteWhiteLab();
  bool WriteBlackLab();
  bool WriteFeatureFlags();
  bool WriteUniqueCode();
  bool WriteBatchCode();
  bool WritePartNumber();
  bool WriteIT8Sheet();
  bool WriteData();
  bool WriteData(const BarCodeData& data);

  bool IsValid(Field field) const { return field >= 0 && field < eFieldCount && m_bValid[field]; }

  std::int32_t GetVersion() const { return m_iVersion; }
  const double* GetWhiteLab() const { return m_dWhiteLab; }
  const double* GetBlackLab() const { return m_dBlackLab; }
  std::uint16_t GetFeatureFlags() const { return m_uFeatureFlags; }
  const std::string& GetIT8Name() const { return m_sIT8Name; }
  const std::string& GetBatchCode() const { return m_sBatchCode; }
  std::uint32_t GetUniqueCode() const { return m_uUniqueCode; }
  std::int32_t GetUniqueSequence() const { return m_iUniqueSequence; }
  std::int32_t GetPartNumberCode() const { return m_iPartNumberCode; }

  // The white and black Lab and the IT8 name as given, without a grid: a sheet whose
  // bar code was not read takes the standard sheet's references.
  void SetReferences(const double* whiteLab, const double* blackLab, const std::string& it8Name);

  // The names a version-1 bar code selects with its word 9.
  static const char* VersionOneIT8Name(int selector);

 private:
  // Cell index of cell `bit` (0..19) of a word.
  static int CellIndex(int word, int bit);

  std::int32_t m_cells[kRows * kColumns];
  bool m_bValid[eFieldCount];
  std::int32_t m_iVersion;
  double m_dWhiteLab[3];
  double m_dBlackLab[3];
  std::uint16_t m_uFeatureFlags;
  std::string m_sIT8Name;
  std::string m_sBatchCode;
  std::uint32_t m_uUniqueCode;
  std::int32_t m_iUniqueSequence;
  std::int32_t m_iPartNumberCode;
  std::int32_t m_iThreshold;
};
