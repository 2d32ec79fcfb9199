// Where the surface crosses one cell edge: the one piece of arithmetic that the callback walk
// and the sampled extraction share, so that both give the same bits.
#ifndef VEXL_CROSSING_H
#define VEXL_CROSSING_H

namespace {

// Interpolates from end a toward end b: t is rounded to float once, each coordinate once.
// Every axis goes through the formula, the two that do not change along the edge included:
// a NaN t, or a -0 coordinate plus +0, must come out as the walk has always made them.
inline void vexl_crossing(const float pa[3], const float pb[3], float va, float vb, float threshold,
                          float out[3]) {
    // A crossed edge has exactly one end strictly above the threshold, so the denominator is
    // nonzero for ordinary numbers; NaN corners pass NaN through.
    const float t = static_cast<float>((static_cast<double>(threshold) - static_cast<double>(va)) /
                                       (static_cast<double>(vb) - static_cast<double>(va)));
    for (int axis = 0; axis < 3; ++axis) {
        const double a = pa[axis];
        const double b = pb[axis];
        out[axis] = static_cast<float>(a + static_cast<double>(t) * (b - a));
    }
}

}  // namespace

#endif  // VEXL_CROSSING_H
