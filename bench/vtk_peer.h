// vtk_peer: VTK's marching cubes on the polygonizer's samples, the peer the bench measures the
// sampled extraction against. Built only when CMake finds VTK (Debian's libvtk9-dev); without
// it the bench says so and skips the peer's stages.
//
// The samples are handed to VTK as they lie (z innermost, which is VTK's x), without a copy;
// the surface and the caller's values must outlive the peer. Each run makes the whole
// surface anew and returns its triangle count.
#ifndef RIV_BENCH_VTK_PEER_H
#define RIV_BENCH_VTK_PEER_H

#include <cstdint>
#include <memory>

#include "polygonizer/vexl.h"

class vtk_peer {
public:
    vtk_peer(const vexl_surface &surface, const float *values);
    ~vtk_peer();
    vtk_peer(const vtk_peer &) = delete;
    vtk_peer &operator=(const vtk_peer &) = delete;

    // vtkFlyingEdges3D on `threads` threads of VTK's SMP back end. The count must be given:
    // the back end keeps its last count when asked for its default (0).
    int64_t flying_edges(int threads);
    // vtkMarchingCubes, which runs on one thread.
    int64_t marching_cubes();
    // The back end's name, for the report.
    static const char *smp_backend();

private:
    struct parts;
    std::unique_ptr<parts> parts_;
};

#endif  // RIV_BENCH_VTK_PEER_H
