#include "cd/retrieval.h"

// Playlist edits and start-up call this so that a queued track that is not
// yet ripped is fetched from a loaded disc.  Ripping comes with the CD
// supervisor and ripper; until then nothing can be fetched.
int check_retrieves(int) { return 0xfffe; }
