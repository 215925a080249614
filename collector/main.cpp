/*
 * Runs both initialisers, logs one line and returns 0.
 */
#include "collector/Logger.h"
#include "collector/Service.h"

int main()
{
    InitProcessObjects();
    InitConsoleLog(kInfo);
    PYLO_LOG(GetDefaultLogger(), kInfo) << "Pylo Service starting.";
    return 0;
}
