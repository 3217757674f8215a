#ifndef VERIVIRI_LL_H
#define VERIVIRI_LL_H

#include "export.h"

#endif
