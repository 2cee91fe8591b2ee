#include "common/Log.h"

int main()
{
    travix::logOut("travix-daemon: not built yet");
    return 0;
}
