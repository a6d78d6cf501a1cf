/*
 * Folds each finished cycle into the run's counts, series and histograms, and each reply into the
 * reply counts; a lost cycle lengthens the loss streak and adds no times.
 */
#include "RunStatistics.h"

#include "MeasurementCycle.h"

using namespace std::chrono;

void RunStatistics::add(const CycleRecord &record)
{
    ++cycles;
    // The first record's start becomes time zero for every later series entry.
    if (!origin)
        origin = record.start;
    series.add(record.start - *origin, record.length, record.lost);
    if (record.lost) {
        ++lost;
        ++lostInARow;
        return;
    }
    lostInARow = 0;
    cycleTime.add(record.length);
    if (record.runTimeMs)
        runTime.add(milliseconds(*record.runTimeMs));
    if (record.untilRequest)
        waitError.add(*record.untilRequest - milliseconds(record.waitMs));
}

void RunStatistics::addReply(bool isLate)
{
    ++replies;
    if (isLate)
        ++late;
}
