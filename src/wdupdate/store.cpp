#include "wdupdate/store.h"
