// The server's playback volume, 0..100, for the page's slider.  The server
// has no request for it yet: until it has, volume_supported() is false, the
// API answers 501 and the page shows the slider disabled.  Once the request
// exists, set_volume() sends it and the server's broadcast of the change
// reaches every page as a "volume" event.
#pragma once

#include "client/connection.h"

bool volume_supported();

enum class VolumeChange { done, refused, no_answer };
VolumeChange set_volume(Connection& c, int volume);
