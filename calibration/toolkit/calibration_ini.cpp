#include "calibration/toolkit/calibration_ini.h"

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/toolkit_files.h"

// Narrow characters only: the files are plain text and no wide-character converter is
// wanted. The packaged header compiles its member definitions only where asked.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

struct CIni::Data : CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>> {
  using Base = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;
  // Case-insensitive names, one value per key, no multi-line values, " = " on saving.
  Data() : Base(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false) { SetSpaces(true); }
};

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CIni::CIni() : m_data(std::make_unique<Data>()) {}

CIni::~CIni() { SetDelayUpdate(false); }

bool CIni::Open(const char* path) {
  m_data->Reset();
  m_path = OrEmpty(path);
  std::string text;
  bool tooLarge = false;
  if (qx::calibration::ReadWholeFile(m_path, text, kMaxFileBytes, &tooLarge)) {
    if (m_data->LoadData(text.data(), text.size()) < 0) m_data->Reset();
  }
  if (!tooLarge) return true;
  Log_Msg_Format(true, "CIni::Open. %s holds more than %zu bytes: not read, and nothing is written to it.",
                 m_path.c_str(), kMaxFileBytes);
  m_path.clear();
  return false;
}

std::string CIni::Read(const char* section, const char* key, const char* defaultText) {
  const char* value = m_data->GetValue(OrEmpty(section), OrEmpty(key), nullptr);
  return value != nullptr ? value : OrEmpty(defaultText);
}

template <>
int CIni::Read<int>(const char* section, const char* key, int defaultValue) {
  const std::string text = Read(section, key, "");
  if (text.empty()) return defaultValue;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int value = 0;
  in >> value;
  return in.fail() ? defaultValue : value;
}

bool CIni::Read(const char* section, const char* key, bool defaultValue) {
  return Read<int>(section, key, defaultValue ? 1 : 0) != 0;
}

std::list<std::string> CIni::ReadSection(const char* section) {
  Data::Base::TNamesDepend keys;
  std::list<std::string> names;
  if (!m_data->GetAllKeys(OrEmpty(section), keys)) return names;
  keys.sort(Data::Base::Entry::LoadOrder());
  for (const Data::Base::Entry& key : keys) names.emplace_back(key.pItem);
  return names;
}

bool CIni::Write(const char* section, const char* key, const char* value) {
  const std::string fullKey = m_sKeyPrefix + OrEmpty(key);
  // The result file's fixed-width keys end in blanks, and a loaded file gives its keys
  // back without them: the loaded entry is the same key and makes way, or a second run
  // into the file would leave the key twice, the older value read first.
  const std::size_t first = fullKey.find_first_not_of(" \t");
  const std::size_t last = fullKey.find_last_not_of(" \t");
  if (first != std::string::npos && (first != 0 || last + 1 != fullKey.size())) {
    const std::string bare = fullKey.substr(first, last + 1 - first);
    m_data->DeleteValue(OrEmpty(section), bare.c_str(), nullptr, false);
  }
  if (m_data->SetValue(OrEmpty(section), fullKey.c_str(), OrEmpty(value), nullptr, false) < 0) return false;
  return SaveUnlessDelayed();
}

bool CIni::Delete(const char* section, const char* key) {
  const char* name = key != nullptr && *key != '\0' ? key : nullptr;
  if (!m_data->DeleteValue(OrEmpty(section), name, nullptr, false)) return false;
  return SaveUnlessDelayed();
}

bool CIni::CopySection(const char* source, const char* target) {
  const std::string from = OrEmpty(source);
  const std::string to = OrEmpty(target);
  for (const std::string& key : ReadSection(from.c_str())) {
    const std::string value = Read(from.c_str(), key.c_str(), "");
    // Through the virtual write, as every result sink writes.
    if (!Write(to.c_str(), key.c_str(), value.c_str())) return false;
  }
  return SaveUnlessDelayed();
}

bool CIni::MoveSection(const char* source, const char* target) {
  if (!CopySection(source, target)) return false;
  return Delete(source, "");
}

void CIni::SetDelayUpdate(bool delay) {
  if (m_delay && !delay) Save();
  m_delay = delay;
}

bool CIni::Save() {
  ++m_saves;
  std::string text;
  if (m_data->Save(text, true) < 0) return false;
  return qx::calibration::SaveWholeFile(m_path, text);
}
