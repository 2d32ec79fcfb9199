// A blob placed by hand, for fields whose value a test can work out on paper.
#ifndef RIV_TESTS_FIELD_BLOB_FIXTURE_H
#define RIV_TESTS_FIELD_BLOB_FIXTURE_H

#include "field/field.h"

inline blob make_blob(float x, float y, float z, float strength) {
    blob b = {};
    b.pos[0] = x;
    b.pos[1] = y;
    b.pos[2] = z;
    b.strength = strength;
    return b;
}

#endif  // RIV_TESTS_FIELD_BLOB_FIXTURE_H
