#pragma once

// Cached copies of the scanner's standard inquiry data and vendor inquiry pages, with
// typed getters that answer the caller's default for a page the scanner does not give or
// a field past the page's own length. A page read successfully stays cached until
// cleared; a failed one is asked again by the next getter.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/toolkit/scanner_interface.h"

class CInquiryBase {
 public:
  static constexpr int kPageSize = 255;

  explicit CInquiryBase(CScannerInterface& scanner) : m_scanner(scanner) {}
  virtual ~CInquiryBase() = default;
  CInquiryBase(const CInquiryBase&) = delete;
  CInquiryBase& operator=(const CInquiryBase&) = delete;

  int Read();
  void Clear() { m_data.clear(); }
  bool IsAvailable() const { return !m_data.empty(); }

  std::uint8_t GetUInt8(unsigned char offset, std::uint8_t def);
  std::uint16_t GetUInt16(unsigned char offset, std::uint16_t def);
  std::uint32_t GetUInt32(unsigned char offset, std::uint32_t def);
  std::int8_t GetInt8(unsigned char offset, std::int8_t def);
  std::int16_t GetInt16(unsigned char offset, std::int16_t def);
  std::int32_t GetInt32(unsigned char offset, std::int32_t def);
  bool GetFlag(unsigned char offset, unsigned char bit, bool def);
  std::vector<unsigned char> GetData(unsigned char offset, unsigned char length,
                                     const std::vector<unsigned char>& def);
  std::string GetString(unsigned char offset, unsigned char length, const std::string& def);
  std::vector<unsigned char> GetBuffer();

  void SetUInt8(unsigned char offset, std::uint8_t value);
  void SetUInt16(unsigned char offset, std::uint16_t value);
  void SetUInt32(unsigned char offset, std::uint32_t value);
  void SetInt8(unsigned char offset, std::int8_t value);
  void SetInt16(unsigned char offset, std::int16_t value);
  void SetInt32(unsigned char offset, std::int32_t value);
  void SetBuffer(const std::vector<unsigned char>& data);

 protected:
  // Fills kPageSize bytes from the scanner; a result code.
  virtual int ScanInquiry(unsigned char* buffer) = 0;
  CScannerInterface& m_scanner;

 private:
  // Reads the page and tells whether `size` bytes at offset lie inside it: within the
  // buffer and at or before the length byte (byte 3) plus 4.
  bool Holds(unsigned offset, unsigned size);
  std::uint32_t GetBe(unsigned char offset, unsigned size, std::uint32_t def);
  void SetBe(unsigned char offset, unsigned size, std::uint32_t value);

  std::vector<unsigned char> m_data;  // empty, or exactly kPageSize bytes
};

class CInquiry final : public CInquiryBase {
 public:
  using CInquiryBase::CInquiryBase;

 protected:
  int ScanInquiry(unsigned char* buffer) override;
};

class CInquiryPage final : public CInquiryBase {
 public:
  CInquiryPage(CScannerInterface& scanner, unsigned char page)
      : CInquiryBase(scanner), m_page(page) {}
  unsigned char PageCode() const { return m_page; }

 protected:
  int ScanInquiry(unsigned char* buffer) override;

 private:
  unsigned char m_page;
};

class CInquiryPages {
 public:
  // 0xC0 to 0xC8 select that vendor page, 0xFF the standard inquiry data.
  using PageType = std::uint8_t;
  static constexpr PageType kStandard = 0xFF;

  explicit CInquiryPages(CScannerInterface& scanner);
  CInquiryPages(const CInquiryPages&) = delete;
  CInquiryPages& operator=(const CInquiryPages&) = delete;

  // The standard data and all sixteen pages 0xC0 to 0xCF: the first failure, else 0.
  int Read();
  int Read(PageType page) { return GetPage(page).Read(); }
  void Clear();
  void Clear(PageType page) { GetPage(page).Clear(); }
  bool IsAvailable(PageType page) { return GetPage(page).IsAvailable(); }
  bool Supports(PageType page);
  std::vector<unsigned char> GetBuffer(PageType page) { return GetPage(page).GetBuffer(); }
  void SetBuffer(PageType page, const std::vector<unsigned char>& data) {
    GetPage(page).SetBuffer(data);
  }

  std::uint8_t GetUInt8(PageType p, unsigned char o, std::uint8_t d) { return GetPage(p).GetUInt8(o, d); }
  std::uint16_t GetUInt16(PageType p, unsigned char o, std::uint16_t d) { return GetPage(p).GetUInt16(o, d); }
  std::uint32_t GetUInt32(PageType p, unsigned char o, std::uint32_t d) { return GetPage(p).GetUInt32(o, d); }
  std::int8_t GetInt8(PageType p, unsigned char o, std::int8_t d) { return GetPage(p).GetInt8(o, d); }
  std::int16_t GetInt16(PageType p, unsigned char o, std::int16_t d) { return GetPage(p).GetInt16(o, d); }
  std::int32_t GetInt32(PageType p, unsigned char o, std::int32_t d) { return GetPage(p).GetInt32(o, d); }
  bool GetFlag(PageType p, unsigned char o, unsigned char bit, bool d) { return GetPage(p).GetFlag(o, bit, d); }
  std::vector<unsigned char> GetData(PageType p, unsigned char o, unsigned char n,
                                     const std::vector<unsigned char>& d) {
    return GetPage(p).GetData(o, n, d);
  }
  std::string GetString(PageType p, unsigned char o, unsigned char n, const std::string& d) {
    return GetPage(p).GetString(o, n, d);
  }
  void SetUInt8(PageType p, unsigned char o, std::uint8_t v) { GetPage(p).SetUInt8(o, v); }
  void SetUInt16(PageType p, unsigned char o, std::uint16_t v) { GetPage(p).SetUInt16(o, v); }
  void SetUInt32(PageType p, unsigned char o, std::uint32_t v) { GetPage(p).SetUInt32(o, v); }
  void SetInt8(PageType p, unsigned char o, std::int8_t v) { GetPage(p).SetInt8(o, v); }
  void SetInt16(PageType p, unsigned char o, std::int16_t v) { GetPage(p).SetInt16(o, v); }
  void SetInt32(PageType p, unsigned char o, std::int32_t v) { GetPage(p).SetInt32(o, v); }

  // Throws std::invalid_argument for a selector other than 0xC0 to 0xC8 and 0xFF: a
  // caller's programming error.
  CInquiryBase& GetPage(PageType page);

 private:
  static constexpr int kVendorPages = 16;  // 0xC0 to 0xCF
  CInquiry m_standard;
  std::vector<std::unique_ptr<CInquiryPage>> m_pages;
};
