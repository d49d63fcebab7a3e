#include <gtest/gtest.h>

#include "wdupdate/state.h"
