#include "dj/picker.h"

void check_artists() {}
