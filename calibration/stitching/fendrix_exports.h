/* What the service dump collector exports to a host.

   g_oemVersion: a process-wide value a host may set (0 by default). At 2 the dump is
   always named "Fendrix.ovk" and replaces an older dump of that name; otherwise its name
   holds the scanner's name, its serial number, the date and the time.

   ThreadDoFendrix, ThreadWaitForNormalScanner: entries for a thread the host starts,
   taking a tFendrixThreadRecord whose pFendrix points to the collector (a CFendrix). They
   collect the service data, or wait until the collector's scanner is in its normal state,
   then clear bRunning; both return 0, and nothing happens without a collector. */
#ifndef QX_SDK_FENDRIX_EXPORTS_H
#define QX_SDK_FENDRIX_EXPORTS_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tFendrixThreadRecord {
  int iResult;
  int bRunning; /* set by the host before the start, cleared (atomically) at the end */
  void* pReserved;
  void* pFendrix;
} tFendrixThreadRecord;

QX_EXPORT extern int g_oemVersion;
QX_EXPORT int ThreadDoFendrix(void* record);
QX_EXPORT int ThreadWaitForNormalScanner(void* record);

#ifdef __cplusplus
}
#endif

#endif
