/*
 * Reads inquiry pages on demand and answers typed fields from the cached bytes. A getter goes
 * through Holds, which reads the page if needed and checks the field's range, and falls back to
 * the caller's default. Setters change only the cached copy and never ask the scanner.
 * CInquiryPages owns the standard data and sixteen vendor pages and passes calls on through
 * GetPage.
 */
#include "calibration/toolkit/inquiry_pages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// The buffer has its full size before the scan, which writes straight into it. It is emptied again
// on failure, because a non-empty buffer is what marks a page as available.
int CInquiryBase::Read() {
  if (IsAvailable()) return 0;
  m_data.assign(kPageSize, 0);
  const int result = ScanInquiry(m_data.data());
  if (result != 0) m_data.clear();
  return result;
}

bool CInquiryBase::Holds(unsigned offset, unsigned size) {
  Read();
  if (!IsAvailable()) return false;
  const unsigned last = offset + size - 1;
  // With a length byte of 10 the last valid byte is 14: four bytes at 11 fit, four at 12 do not.
  // The first test is needed as well, since a length byte of 255 would allow offsets up to 259.
  return last < static_cast<unsigned>(kPageSize) && last <= m_data[3] + 4u;
}

std::uint32_t CInquiryBase::GetBe(unsigned char offset, unsigned size, std::uint32_t def) {
  if (!Holds(offset, size)) return def;
  std::uint32_t v = 0;
  // The first byte ends up highest: 4A 4B 4C 4D gives 0x4A4B4C4D.
  for (unsigned i = 0; i < size; ++i) v = v << 8 | m_data[offset + i];
  return v;
}

void CInquiryBase::SetBe(unsigned char offset, unsigned size, std::uint32_t value) {
  // The limit is the buffer, not the page's length byte: two bytes fit at 253 but not at 254,
  // where the write is dropped without notice.
  if (!IsAvailable() || offset + size > m_data.size()) return;
  for (unsigned i = 0; i < size; ++i) {
    m_data[offset + i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
  }
}

std::uint8_t CInquiryBase::GetUInt8(unsigned char o, std::uint8_t d) {
  return static_cast<std::uint8_t>(GetBe(o, 1, d));
}
std::uint16_t CInquiryBase::GetUInt16(unsigned char o, std::uint16_t d) {
  return static_cast<std::uint16_t>(GetBe(o, 2, d));
}
std::uint32_t CInquiryBase::GetUInt32(unsigned char o, std::uint32_t d) { return GetBe(o, 4, d); }
std::int8_t CInquiryBase::GetInt8(unsigned char o, std::int8_t d) {
  // The default passes through the unsigned type and back with its bits unchanged, so -3 returns
  // as -3.
  return static_cast<std::int8_t>(GetUInt8(o, static_cast<std::uint8_t>(d)));
}
std::int16_t CInquiryBase::GetInt16(unsigned char o, std::int16_t d) {
  return static_cast<std::int16_t>(GetUInt16(o, static_cast<std::uint16_t>(d)));
}
std::int32_t CInquiryBase::GetInt32(unsigned char o, std::int32_t d) {
  return static_cast<std::int32_t>(GetUInt32(o, static_cast<std::uint32_t>(d)));
}

bool CInquiryBase::GetFlag(unsigned char offset, unsigned char bit, bool def) {
  // A default byte of all ones or all zeros makes whichever bit is tested equal to the default.
  const std::uint8_t byte = GetUInt8(offset, def ? 0xFF : 0x00);
  return bit < 8 && (byte >> bit & 1) != 0;
}

std::vector<unsigned char> CInquiryBase::GetData(unsigned char offset, unsigned char length,
                                                 const std::vector<unsigned char>& def) {
  if (length == 0 || !Holds(offset, length)) return def;
  return {m_data.begin() + offset, m_data.begin() + offset + length};
}

std::string CInquiryBase::GetString(unsigned char offset, unsigned char length,
                                    const std::string& def) {
  if (length == 0 || !Holds(offset, length)) return def;
  const char* text = reinterpret_cast<const char*>(m_data.data() + offset);
  // Ends at the first zero byte, or after length bytes if there is none.
  return std::string(text, strnlen(text, length));
}

std::vector<unsigned char> CInquiryBase::GetBuffer() {
  Read();
  return IsAvailable() ? m_data : std::vector<unsigned char>(kPageSize, 0);
}

void CInquiryBase::SetUInt8(unsigned char o, std::uint8_t v) { SetBe(o, 1, v); }
void CInquiryBase::SetUInt16(unsigned char o, std::uint16_t v) { SetBe(o, 2, v); }
void CInquiryBase::SetUInt32(unsigned char o, std::uint32_t v) { SetBe(o, 4, v); }
void CInquiryBase::SetInt8(unsigned char o, std::int8_t v) { SetBe(o, 1, static_cast<std::uint8_t>(v)); }
void CInquiryBase::SetInt16(unsigned char o, std::int16_t v) { SetBe(o, 2, static_cast<std::uint16_t>(v)); }
void CInquiryBase::SetInt32(unsigned char o, std::int32_t v) { SetBe(o, 4, static_cast<std::uint32_t>(v)); }

void CInquiryBase::SetBuffer(const std::vector<unsigned char>& data) {
  // An unread page becomes a zeroed one that counts as read, so later getters will not ask the
  // scanner. Byte 3 of the data then decides how far they can see.
  if (!IsAvailable()) m_data.assign(kPageSize, 0);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), kPageSize), m_data.begin());
}

int CInquiry::ScanInquiry(unsigned char* buffer) {
  return m_scanner.ScanInquiry(buffer, kPageSize);
}

int CInquiryPage::ScanInquiry(unsigned char* buffer) {
  return m_scanner.ScanInquiryPage(buffer, kPageSize, m_page);
}

CInquiryPages::CInquiryPages(CScannerInterface& scanner) : m_standard(scanner) {
  for (int i = 0; i < kVendorPages; ++i) {
    m_pages.push_back(std::make_unique<CInquiryPage>(scanner, static_cast<unsigned char>(0xC0 + i)));
  }
}

int CInquiryPages::Read() {
  int first = m_standard.Read();
  for (auto& page : m_pages) {
    const int result = page->Read();
    // Later pages are still read after a failure; only the first result code is kept.
    if (first == 0) first = result;
  }
  return first;
}

void CInquiryPages::Clear() {
  m_standard.Clear();
  for (auto& page : m_pages) page->Clear();
}

bool CInquiryPages::Supports(PageType page) {
  // The result can be dropped because a failed read leaves the page unavailable.
  Read(page);
  return IsAvailable(page);
}

CInquiryBase& CInquiryPages::GetPage(PageType page) {
  if (page == kStandard) return m_standard;
  if (page >= 0xC0 && page <= 0xC8) return *m_pages[page - 0xC0];
  throw std::invalid_argument("inquiry page selector out of range");
}
