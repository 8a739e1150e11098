// mevra: the jukebox server.  mevra [ -s | --start ] [ root-directory ]
#include "server/service.h"
#include "server/startup.h"

int main(int argc, char** argv)
{
    startup(argc, argv);
    service_loop();
}
