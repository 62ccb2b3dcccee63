// Reads what a scanner reports about itself (the standard inquiry data and the vendor
// inquiry pages) into named scanner attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/scanner_attributes.h"

namespace nsTAVI {

// What the reading needs of the scanner command object. The command object implements it;
// tests and the fuzz harness use small doubles.
class IInquiryTarget {
 public:
  virtual ~IInquiryTarget() = default;
  virtual int GetHandle() const = 0;
  virtual int GetHardwareType() = 0;
  // Both return the composite result code (0 = success) and write at most `length` bytes.
  virtual int Inquiry(std::uint8_t* buffer, std::uint8_t length) = 0;
  virtual int InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode) = 0;
  virtual CScannerAttributes& Attributes() = 0;
  virtual std::vector<std::int32_t>& FixedResolutions() = 0;
};

// Thrown (as plain text) when a parser needs an attribute no earlier page stored.
inline constexpr const char* kBadAttributeId = "Bad attribute ID";

class CInquiry {
 public:
  static constexpr int kBufferSize = 255;
  // Entries of the fixed-resolution page that fit the page buffer.
  static constexpr int kMaxFixedResolutions = (kBufferSize - 12) / 4;

  explicit CInquiry(IInquiryTarget* scanner) : m_scanner(scanner) {}

  int GetAttributes() const;
  int GetBasicAttributes() const;
  int ParseInquiryPages(const std::uint8_t* inquiry) const;
  int ParseBasicInquiryPages(const std::uint8_t* inquiry) const;
  void SetBasicProductInfo(const std::uint8_t* inquiry) const;

  // Each parser takes a page buffer of kBufferSize bytes.
  void ParseFixedResolutionPage(const std::uint8_t* page) const;
  void ParseRevisionPage(const std::uint8_t* page) const;
  void ParseAutoConfigPage(const std::uint8_t* page) const;
  void ParseVarResolutionPage(const std::uint8_t* page) const;
  void ParseColorPage(const std::uint8_t* page) const;
  void parseCameraPositionPage(const std::uint8_t* page) const;
  void parseCalibrationSupportPage(const std::uint8_t* page) const;
  void parseDeviceInformationPage(const std::uint8_t* page) const;
  void parseDisplayInformationPage(const std::uint8_t* page) const;
  void parseBootProgramPage(const std::uint8_t* page) const;

  // Dispatches one page on its byte 1; codes without a parser are skipped.
  void ParsePage(const std::uint8_t* page) const;

 private:
  void StoreIdentity() const;
  void StoreRevisionRecord(const std::uint8_t* page, int fpgaAt, int releaseAt) const;
  void Num(AttributeIdType id, const char* name, std::int32_t value) const;
  void Str(AttributeIdType id, const char* name, const std::uint8_t* bytes, int length) const;
  std::int32_t GetNumericalAttribute(AttributeIdType id) const;

  IInquiryTarget* m_scanner;
};

// Every attribute of a store as text, one "name=value" line each (strings in hex), for
// golden comparisons.
std::string DumpAttributes(const CScannerAttributes& store);

}  // namespace nsTAVI
