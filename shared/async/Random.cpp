/*
 * Hands out the process-wide random source: the one installed through setShared(), which is not
 * owned and must outlive its use, or else one backed by Qt's global generator.
 */
#include "async/Random.h"

#include <QRandomGenerator>

#include <atomic>

namespace vt {

namespace {

class SystemRandom final : public RandomSource {
public:
    double unit() override { return QRandomGenerator::global()->generateDouble(); }
};

std::atomic<RandomSource *> g_shared{nullptr};

} // namespace

RandomSource &RandomSource::shared()
{
    if (RandomSource *r = g_shared.load())
        return *r;
    static SystemRandom system;
    return system;
}

void RandomSource::setShared(RandomSource *source) { g_shared.store(source); }

} // namespace vt
