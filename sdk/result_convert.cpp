/*
 * Splits a composite code into a library id and that library's own code, and lets the id choose
 * the table that gives the host's result. The overload taking an int adds the logging and leaves
 * the mapping to the other, so both agree on the same pair.
 */
#include "sdk/result_convert.h"

#include <cstdint>

#include "runtime/result_codes.h"
#include "sdk/logger.h"
#include "sdk/setup.h"

namespace QxSdkImplementation::Convert {

QxSdk::Result Result(int code, Setup* setup) {
  if (code == 0) return QxSdk::Ok;
  const auto library = static_cast<unsigned short>(ormErrorNS::GetOrmResultFacility(code));
  const auto id = static_cast<unsigned short>(ormErrorNS::GetOrmResultId(code));
  const QxSdk::Result result = Result(library, id);
  if (setup != nullptr) {
    // The code is cast to unsigned for %x, as a failure such as 0x843d0fa5 is negative as an int.
    // A setup passed in must already have its logger.
    setup->m_pLogger->WriteFormatLine(QxSdk::LogError, "%u-%u (0x%x) --> %d", library, id,
                                      static_cast<std::uint32_t>(code), static_cast<int>(result));
  }
  return result;
}

QxSdk::Result Result(unsigned short library, unsigned short code) {
  switch (library) {
    case 51: return OrmKestrelResult(code);
    case 55: return OrmTestResult(code);
    case 59: return ScannerLibraryResult(code);
    case 61: return TaskLibraryResult(code);
    case 71: return ImageLibraryResult(code);
    case 72: return FilterLibraryResult(code);
    case 100: return ScannerResult(code);
    default: return QxSdk::InternalError;
  }
}

}  // namespace QxSdkImplementation::Convert
