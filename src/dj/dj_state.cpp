/*
 * Defines the DJ's shared state, stopped and without tracks at start-up.
 */
#include "dj/dj_state.h"

int32_t auto_dj_state = DJ_STOPPED;

TrackSlot playlist_track = {nullptr, 0, 0, 0, nullptr, 0.0f, 0, 0, 0, SLOT_EMPTY, 0, 0};
TrackSlot retrieve_track = {nullptr, 0xfffe, 0, 0, nullptr, 0.0f, 0, 0, 0, SLOT_EMPTY, 0, 0};
