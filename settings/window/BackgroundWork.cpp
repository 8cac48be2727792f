#include "BackgroundWork.h"

BackgroundWork::BackgroundWork(QObject* owner) : owner_(owner)
{
    // An owner runs one piece of each kind at a time, a few in all.
    pool_.setMaxThreadCount(4);
}

BackgroundWork::~BackgroundWork()
{
    pool_.waitForDone();
}
