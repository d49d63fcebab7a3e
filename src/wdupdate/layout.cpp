#include "wdupdate/layout.h"
