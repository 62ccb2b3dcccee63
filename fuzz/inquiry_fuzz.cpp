// Inquiry reading over arbitrary device answers. The input is a mode byte (bit 0: the short
// reading; bit 1: the simulated handle) followed by records of one length byte and that
// many bytes: the first record answers the standard inquiry, each later record the next page
// request in order (the page list first in the full reading). A request without a record fails.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command/inquiry.h"

namespace {

class ReplayScanner : public nsTAVI::IInquiryTarget {
 public:
  ReplayScanner(const std::uint8_t* data, std::size_t size, int handle)
      : m_data(data), m_size(size), m_handle(handle) {}

  int GetHandle() const override { return m_handle; }
  int GetHardwareType() override { return 1; }
  int Inquiry(std::uint8_t* buffer, std::uint8_t length) override { return Next(buffer, length); }
  int InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t) override { return Next(buffer, length); }
  nsTAVI::CScannerAttributes& Attributes() override { return m_store; }
  std::vector<std::int32_t>& FixedResolutions() override { return m_resolutions; }

 private:
  int Next(std::uint8_t* buffer, int length) {
    if (m_pos >= m_size) return static_cast<int>(0x843B0038);
    std::size_t n = m_data[m_pos++];
    n = std::min(n, m_size - m_pos);
    std::memcpy(buffer, m_data + m_pos, std::min<std::size_t>(n, static_cast<std::size_t>(length)));
    m_pos += n;
    return 0;
  }

  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
  int m_handle;
  nsTAVI::CScannerAttributes m_store;
  std::vector<std::int32_t> m_resolutions;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ReplayScanner scanner(data + 1, size - 1, (data[0] & 2) != 0 ? 0 : 3);
  nsTAVI::CInquiry inquiry(&scanner);
  try {
    if ((data[0] & 1) != 0) {
      inquiry.GetBasicAttributes();
    } else {
      inquiry.GetAttributes();
    }
  } catch (const char*) {
    // a page that needs an attribute no earlier page stored
  }
  if (scanner.FixedResolutions().size() > static_cast<std::size_t>(nsTAVI::CInquiry::kMaxFixedResolutions))
    std::abort();
  (void)nsTAVI::DumpAttributes(scanner.Attributes());
  return 0;
}
