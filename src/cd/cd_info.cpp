/*
 * Holds the disc state the CD handlers share, zero at start.
 */
#include "cd/cd_info.h"

CdInfo cd_info;
int exo_cd;
int known_cd;
