#ifndef VERIVIRI_STREAM_H
#define VERIVIRI_STREAM_H

#include "export.h"

#endif
