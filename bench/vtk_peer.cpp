/*
 * Wraps the caller's samples in one VTK image and feeds it to two contouring filters set to the
 * surface's threshold. The constructor builds the whole pipeline; a run only marks its filter
 * modified, updates it and counts the output polygons. Both filters read the same image, so their
 * counts describe the same field.
 */
#include "bench/vtk_peer.h"

#include <vtkFlyingEdges3D.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkSMPTools.h>

struct vtk_peer::parts {
    vtkNew<vtkImageData> image;
    vtkNew<vtkFloatArray> scalars;
    vtkNew<vtkFlyingEdges3D> flying;
    vtkNew<vtkMarchingCubes> marching;
};

vtk_peer::vtk_peer(const vexl_surface &s, const float *values) : parts_(std::make_unique<parts>()) {
    const int32_t *res = s.resolution;
    double size[3];
    for (int axis = 0; axis < 3; ++axis) size[axis] = vexl_cell_size(&s, axis);
    // VTK's x runs fastest: it is the polygonizer's z.
    parts_->image->SetDimensions(res[2], res[1], res[0]);
    // Origin and spacing follow the reversed axis order of the dimensions; mixing the orders would
    // distort a box with unequal sides.
    parts_->image->SetOrigin(s.box_min[2], s.box_min[1], s.box_min[0]);
    parts_->image->SetSpacing(size[2], size[1], size[0]);
    // The cast comes first so that the product is formed in vtkIdType: 2000 samples per axis make
    // 8,000,000,000 points, beyond int32_t.
    const vtkIdType points = static_cast<vtkIdType>(res[0]) * res[1] * res[2];
    // VTK does not write the array; save = 1 keeps it from freeing the caller's memory.
    parts_->scalars->SetArray(const_cast<float *>(values), points, 1);
    parts_->scalars->SetName("field");
    parts_->image->GetPointData()->SetScalars(parts_->scalars);
    for (vtkPolyDataAlgorithm *filter : {static_cast<vtkPolyDataAlgorithm *>(parts_->flying),
                                         static_cast<vtkPolyDataAlgorithm *>(parts_->marching)}) {
        filter->SetInputData(parts_->image);
    }
    parts_->flying->SetValue(0, s.threshold);
    // The run needs only a polygon count, so no point attributes are computed.
    parts_->flying->ComputeNormalsOff();
    parts_->flying->ComputeGradientsOff();
    parts_->flying->ComputeScalarsOff();
    parts_->flying->InterpolateAttributesOff();
    parts_->marching->SetValue(0, s.threshold);
    parts_->marching->ComputeNormalsOff();
    parts_->marching->ComputeGradientsOff();
    parts_->marching->ComputeScalarsOff();
}

vtk_peer::~vtk_peer() = default;

int64_t vtk_peer::flying_edges(int threads) {
    vtkSMPTools::Initialize(threads);
    // Without this, a repeated Update() would find the output current and do no work.
    parts_->flying->Modified();
    parts_->flying->Update();
    return parts_->flying->GetOutput()->GetNumberOfPolys();
}

int64_t vtk_peer::marching_cubes() {
    parts_->marching->Modified();
    parts_->marching->Update();
    return parts_->marching->GetOutput()->GetNumberOfPolys();
}

const char *vtk_peer::smp_backend() { return vtkSMPTools::GetBackend(); }
