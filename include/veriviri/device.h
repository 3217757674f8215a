#ifndef VERIVIRI_DEVICE_H
#define VERIVIRI_DEVICE_H

#include "export.h"

#endif
