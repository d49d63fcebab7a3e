#include "wdupdate/failsafe.h"
