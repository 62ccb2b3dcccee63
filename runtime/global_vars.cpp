#include "runtime/global_vars.h"

namespace QX {

CGlobalVars& CGlobalVars::Instance() {
  // Never destroyed: objects with static storage made before its first use (the simulated
  // scanner) read the log path from it while they are destroyed at exit.
  static CGlobalVars* const instance = new CGlobalVars;
  return *instance;
}

void CGlobalVars::SetLogPath(const std::string& path) {
  m_sLogPath = path;
  if (m_sLogPath.empty() || (m_sLogPath.back() != '/' && m_sLogPath.back() != '\\')) m_sLogPath.push_back('/');
}

void CGlobalVars::SetDemoImage(const std::string& path) { m_sDemoImage = path.empty() ? "./demo.vsr" : path; }

}  // namespace QX
