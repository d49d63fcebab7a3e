#include "wdupdate/state.h"
