#include "wdupdate/systemd.h"
