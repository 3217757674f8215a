/* veriviri: time-of-flight depth cameras over USB, Ethernet and recordings.
 * This umbrella header includes every public header of the library. */
#ifndef VERIVIRI_H
#define VERIVIRI_H

#include <veriviri/version.h>
#include "export.h"
#include "log.h"
#include "core.h"
#include "ll.h"
#include "stream.h"
#include "capture.h"
#include "device.h"
#include "cmap.h"
#include "algo.h"
#include "filters.h"
#include "frame.h"
#include "calib.h"
#include "drv.h"
#include "transfer.h"

#endif
