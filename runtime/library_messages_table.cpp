// Messages of the scanner access library's own return codes (facility 51).
// Rows stay in this order: a lookup takes the first row with the id it seeks.

#include "runtime/message_tables.h"

namespace ormErrorNS {

// The ids run from 1 to 36 without a gap, so the row for id n sits at index n - 1; id 35, for
// example, is at index 34. Ids 12 and 19 share one text, as do 27 and 28, but each keeps its own
// row, because a lookup goes by id. The bound is written out: a 37th row does not compile until it
// is raised, while a removed row would leave a value-initialized one at the end. Being const, the
// array has internal linkage unless a declaration seen earlier makes it extern.
const ormErrorStruct TransportErrorTable[36] = {
    {1, 0, 2000, "", "Incorrect scanner status. Please check the paper path and reload the media.", ""},
    {2, 2, 2000, "", "Check Sense Info", ""},
    {3, 2, 2000, "", "Unknown ASPI error", ""},
    {4, 2, 2000, "", "Unexpected number of byte received from scanner", ""},
    {5, 2, 2000, "", "ASPI call never completed", ""},
    {6, 2, 2000, "", "WaitForObject failed", ""},
    {7, 2, 2000, "", "ASPI abandoned", ""},
    {8, 2, 2000, "", "It was not possible to allocate a sync object", ""},
    {9, 2, 2000, "", "It was not possible to get/set the timeout inside the ASPI driver", ""},
    {10, 2, 2000, "", "Parameter error in ORM_SCAN call", ""},
    {11, 2, 2000, "", "ORM_SCAN could not find a SCSI interface board", ""},
    {12, 0, 2000, "", "The driver for the scanner can not be found. Please reinstall the software to correct the issue.", ""},
    {13, 2, 2000, "", "A SCSI protocol error was detected", ""},
    {14, 2, 2000, "", "An operating system error was detected", ""},
    {15, 2, 2000, "", "The IO command has not yet completed", ""},
    {16, 2, 2000, "", "An internal ORM_xxx driver error occured", ""},
    {17, 2, 2000, "", "The driver specified was to old", ""},
    {18, 0, 2000, "", "No supported scanner was found. Please verify that your scanner is properly connected, and then retry the operation.", ""},
    {19, 0, 2000, "", "The driver for the scanner can not be found. Please reinstall the software to correct the issue.", ""},
    {20, 2, 2000, "", "It was not possible to close the library, because a scanner is not closed", ""},
    {21, 2, 2000, "", "The calling program tried to open an already open scanner", ""},
    {22, 2, 2000, "", "The calling program tried to do I/O on a closed scanner", ""},
    {23, 2, 2000, "", "The calling program tried to close an already closed scanner", ""},
    {24, 2, 2000, "", "The calling program tried to open an unknown handle", ""},
    {25, 2, 2000, "", "The STI thread failed to return within 30 secs", ""},
    {26, 0, 2000, "", "Internal command error in driver. Please restart application or system.", ""},
    {27, 0, 2000, "", "Windows has lost contact to the scanner. Please reboot your system.", ""},
    {28, 0, 2000, "", "Windows has lost contact to the scanner. Please reboot your system.", ""},
    {29, 0, 2000, "", "The connection to the scanner has been lost. Please restart the application.", ""},
    {30, 0, 2000, "", "Unable to find scanner. Please check cabling between scanner and PC and restart the application. Alternatively restart your system.", ""},
    {31, 0, 2000, "", "The scanner is currently reserved by another application or user. Please wait for the reservation to expire.", ""},
    {32, 0, 2000, "", "The operation was aborted due to an internal Windows Error. Please restart the application.", ""},
    {33, 2, 2000, "", "Error occurred in software scanner module. Please restart scanner and scanning application.", ""},
    {34, 0, 2000, "", "Timeout on Ethernet connection to scanner. Reducing the scanner speed may solve the problem.", ""},
    {35, 1, 2000, "", "Please redo camera adjustment. Please call your service provider.", ""},
    {36, 0, 2000, "", "Black reference failed. Please reboot the scanner. If this doesn't help, please call your service provider.", ""},
};

}  // namespace ormErrorNS
