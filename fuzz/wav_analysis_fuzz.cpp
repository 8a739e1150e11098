// The analysis of a track file before it plays: any bytes as a WAV file,
// mapped and read by windows.  Both ways must agree and stay inside the file.
#include <cmath>
#include <fcntl.h>

#include "fuzz_dir.h"
#include "sound/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    fuzz::write_file("Media/0001_01.wav", data, size);
    int fd = open("Media/0001_01.wav", O_RDONLY);
    if (fd < 0) abort();
    TrackAnalysis mapped = analyse_track(fd);
    TrackAnalysis read = analyse_track_by_reads(fd);
    close(fd);
    if (mapped.start != read.start || mapped.end != read.end ||
        mapped.pseudo_stereo != read.pseudo_stereo)
        abort();
    if (!(mapped.scale >= 0 && mapped.scale <= 4.0) || std::isnan(mapped.scale)) abort();
    char text[128];
    format_prepared_text(text, sizeof text, mapped);
    TrackAnalysis back;
    if (!parse_prepared_text(text, back)) abort();
    return 0;
}
