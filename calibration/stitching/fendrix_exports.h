/* What the service dump collector exports to a host.

   g_oemVersion: a process-wide value a host may set (0 by default). At 2 the dump is
   always named "Fendrix.ovk" and replaces an older dump of that name; otherwise its name
   holds the scanner's name, its serial number, the date and the time. A host takes a
   dump through StartFendrix or Fendrix (calibration.h). */
#ifndef QX_SDK_FENDRIX_EXPORTS_H
#define QX_SDK_FENDRIX_EXPORTS_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

QX_EXPORT extern int g_oemVersion;

#ifdef __cplusplus
}
#endif

#endif
