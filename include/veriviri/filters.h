#ifndef VERIVIRI_FILTERS_H
#define VERIVIRI_FILTERS_H

#include "export.h"

#endif
