#ifndef VERIVIRI_ALGO_H
#define VERIVIRI_ALGO_H

#include "export.h"

#endif
