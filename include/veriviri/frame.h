#ifndef VERIVIRI_FRAME_H
#define VERIVIRI_FRAME_H

#include "export.h"

#endif
