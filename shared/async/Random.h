#pragma once

namespace vt {

// Injected source of jitter.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Uniform in [0, 1).
    virtual double unit() = 0;
    // Uniform in [lo, hi).
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }

    static RandomSource &shared();
    static void setShared(RandomSource *source);
};

} // namespace vt
