#include "wdupdate/service_control.h"
