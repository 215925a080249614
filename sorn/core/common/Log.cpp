#include "sorn/core/common/Log.h"
