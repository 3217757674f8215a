#ifndef VERIVIRI_CMAP_H
#define VERIVIRI_CMAP_H

#include "export.h"

#endif
