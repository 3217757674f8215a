#ifndef VERIVIRI_CAPTURE_H
#define VERIVIRI_CAPTURE_H

#include "export.h"

#endif
