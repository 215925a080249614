#include "sorn/core/Log.h"
