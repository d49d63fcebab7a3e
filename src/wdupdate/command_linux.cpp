#include "wdupdate/command.h"
