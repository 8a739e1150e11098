/*
 * Turns down every volume change without touching the connection or the value.
 */
#include "web/volume.h"

bool volume_supported() { return false; }

VolumeChange set_volume(Connection&, int) { return VolumeChange::refused; }
