#pragma once

// The calibration layer's INI files: settings, results and progress. CIni loads a whole
// file, answers reads from memory and saves the whole file after every change unless
// delayed writing is on. Names match without regard to case; one value per key.

#include <list>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

// Where tasks write their results.
class CResultBase {
 public:
  virtual ~CResultBase() = default;
  // True when the value is stored.
  virtual bool Write(const char* section, const char* key, const char* value) = 0;
  // True when the sink is bound to a file.
  virtual bool Initialized() = 0;
  virtual void SetDelayUpdate(bool delay) = 0;

  template <typename T>
  bool Write(const char* section, const char* key, T value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return Write(section, key, text.str().c_str());
  }
};

class CIni : public CResultBase {
 public:
  CIni();
  // Saves what delayed writing kept back.
  ~CIni() override;
  CIni(const CIni&) = delete;
  CIni& operator=(const CIni&) = delete;

  // Every settings, result or progress file is a few kilobytes; one this many times
  // larger is no such file, and reading and rewriting it whole at every key would cost
  // its size in memory and I/O each time.
  static constexpr std::size_t kMaxFileBytes = 4u << 20;

  // Clears the data and loads the file when it can be read; remembers the path, so that
  // the first save creates a missing file. A file above kMaxFileBytes is neither read nor
  // ever written (Initialized() is false, writes fail) and a line says so in the
  // calibration log: false then, else true.
  bool Open(const char* path);

  std::string Read(const char* section, const char* key, const char* defaultText);
  // A decimal integer (leading blanks skipped, reading stops at the first character
  // that cannot belong to it); the default for an empty or unreadable value.
  template <typename T>
  T Read(const char* section, const char* key, T defaultValue);
  bool Read(const char* section, const char* key, bool defaultValue);
  // Key names of the section in the order they were loaded or added.
  std::list<std::string> ReadSection(const char* section);

  using CResultBase::Write;
  // Stores the value under the key prefix and the key; then saves unless delayed.
  bool Write(const char* section, const char* key, const char* value) override;
  // Removes the key, or the whole section for an empty key; false when nothing was
  // removed. Then saves unless delayed.
  bool Delete(const char* section, const char* key);
  bool CopySection(const char* source, const char* target);
  bool MoveSection(const char* source, const char* target);

  void SetDelayUpdate(bool delay) override;
  // Saves the whole file now (a last try after a failed save): false when nothing was
  // saved or no file is bound.
  bool SaveNow() { return Initialized() && Save(); }
  bool Initialized() override { return !m_path.empty(); }

  // Put in front of every written key; tasks set it while they write a series of
  // keys for one item. Reads and deletes do not use it.
  std::string m_sKeyPrefix;

  // Whole-file saves made so far (successful or not): what the benchmark counts.
  long SaveCount() const { return m_saves; }

 private:
  // The parsed file (SimpleIni, narrow and case-insensitive), kept out of this header.
  struct Data;

  bool Save();
  bool SaveUnlessDelayed() { return m_delay ? true : Save(); }

  std::unique_ptr<Data> m_data;
  std::string m_path;
  bool m_delay = false;
  long m_saves = 0;
};

template <>
int CIni::Read<int>(const char* section, const char* key, int defaultValue);
