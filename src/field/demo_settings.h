// demo_settings: the numbers that make the demo's scene, written once for the demo, its tools,
// the bench and the tests: the box the polygonizer walks, its sample points per axis, the iso
// threshold and the number of blobs.
//
// The walk's lattice is the field grid's own (50 points per axis from -1, in steps of 0.04), so
// that every corner of the walk reads a sample of the grid (scene.h says which one).
#ifndef RIV_FIELD_DEMO_SETTINGS_H
#define RIV_FIELD_DEMO_SETTINGS_H

#include "field/field.h"

constexpr int demo_blob_count = 10;
constexpr float demo_threshold = 10.0f;         // inside the surface where the field is above it
constexpr int demo_resolution = field_samples;  // sample points per axis, 49 cells
constexpr float demo_box_min = -1.0f;           // on every axis
constexpr float demo_box_max = 1.0f;

#endif  // RIV_FIELD_DEMO_SETTINGS_H
