// mevra: the jukebox server.  mevra [--foreground] [ -s | --start ] [ root-directory ],
// mevra --init DIR, mevra --help, mevra --version
#include "control/control.h"
#include "server/service.h"
#include "server/startup.h"

int main(int argc, char** argv)
{
    startup(argc, argv);
    start_control();
    service_loop(control_hooks);
}
