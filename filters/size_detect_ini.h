#pragma once

// The process-wide settings of the size detectors' debug outputs: a switch and a folder
// for TIFF copies of the reduced page, a switch and a folder for data dumps, and the
// names of dump files. Both switches are off and no settings file can turn them on, so
// a detector writes nothing unless a test hands it settings of its own with a switch on.
//
// Dump names never overwrite: a name is claimed by creating its file exclusively
// (never through a symbolic link, mode 0600, since a dump holds page contents), trying
// base_001, base_002, ... up to base_99999.

#include <cstdint>
#include <string>

namespace QX {

class CSizeDetectIni {
 public:
  // The process's object (debug outputs off), made on first use from the log folder of
  // CGlobalVars.
  static const CSizeDetectIni& Instance();

  // Settings with the given log folder, both switches off; the settings file
  // log folder + "SizeDetect.ini" is looked for, but nothing in it is taken over.
  explicit CSizeDetectIni(std::string logFolder);
  // Settings with the switches given (tests of the debug outputs).
  CSizeDetectIni(std::string logFolder, bool tifDumps, std::string tifFolder, bool dataDumps, std::string dataFolder);

  void ReadTifSetup(const std::string& iniPath);
  void ReadCsvSetup(const std::string& iniPath);

  bool TifDumps() const { return m_bTif; }
  bool DataDumps() const { return m_bCsv; }

  // The first of base + "_" + n + extension (n from 001, at least three digits) that does
  // not exist yet, created empty; empty when none could be created.
  std::string GenerateUniqueName(const std::string& base, const std::string& extension) const;
  // TIFF copies: empty when the switch is off or the TIFF folder does not exist.
  std::string GenerateTiffName(const std::string& name) const;
  // Table dumps: empty when the data switch is off or the data folder does not exist.
  std::string GenerateCsvName(const std::string& name) const;
  // Text dumps of the numeric toolkit: empty when the data switch is off or the log
  // folder does not exist.
  std::string GenerateCppName(const std::string& name, const std::string& extension) const;

  // Writes `text` into a new text dump named as GenerateCppName names it; false (and
  // nothing written) when there is no name or a write fails.
  bool WriteCppDump(const std::string& name, const std::string& extension, const std::string& text) const;

 private:
  // Claims a new name as GenerateUniqueName does and keeps its file open for writing:
  // the descriptor, or -1; `path` gets the name.
  int CreateUniqueFile(const std::string& base, const std::string& extension, std::string& path) const;
  // The base of the text dumps, or empty when they are off.
  std::string CppBase(const std::string& name) const;

  std::string m_sLogFolder;
  bool m_bTif = false;
  std::string m_sTifFolder;
  bool m_bCsv = false;
  std::string m_sCsvFolder;
};

}  // namespace QX
