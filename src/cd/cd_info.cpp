#include "cd/cd_info.h"

CdInfo cd_info;
