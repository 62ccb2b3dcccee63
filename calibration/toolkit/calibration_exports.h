/* What the calibration layer exports to a host.

   SimExtThickness: a process-wide switch a host may set (0 by default). When it is not 0,
   the calibration layer's status operations report the paper guide in its
   extended-thickness position, whatever the scanner says. */
#ifndef QX_SDK_CALIBRATION_EXPORTS_H
#define QX_SDK_CALIBRATION_EXPORTS_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

QX_EXPORT extern int SimExtThickness;

#ifdef __cplusplus
}
#endif

#endif
