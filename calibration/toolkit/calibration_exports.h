/* What the calibration layer exports to a host.

   SimExtThickness: a process-wide switch a host may set (0 by default). When it is not 0,
   the calibration layer's status operations report the paper guide in its
   extended-thickness position, whatever the scanner says.

   Thread_Scanner_Adjust, Thread_Scanner_StitchAndLeaveAdjustmentUnchanged: entries for a
   thread the host starts, taking a tScannerThreadRecord (calibration_scanner.h). They run
   the scanner's own adjustment and stitch (or only its stitch, leaving the adjustment),
   store the result in the record and then clear its running flag; both return 0. */
#ifndef QX_SDK_CALIBRATION_EXPORTS_H
#define QX_SDK_CALIBRATION_EXPORTS_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

QX_EXPORT extern int SimExtThickness;
QX_EXPORT int Thread_Scanner_Adjust(void* record);
QX_EXPORT int Thread_Scanner_StitchAndLeaveAdjustmentUnchanged(void* record);

#ifdef __cplusplus
}
#endif

#endif
