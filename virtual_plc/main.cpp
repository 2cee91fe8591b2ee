#include "common/Log.h"

int main()
{
    travix::logOut("virtual-plc: not built yet");
    return 0;
}
