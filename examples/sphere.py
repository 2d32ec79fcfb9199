import numpy as np
import vexl

n = 128
x, y, z = np.ogrid[-1:1:n * 1j, -1:1:n * 1j, -1:1:n * 1j]
volume = (0.8 - np.sqrt(x * x + y * y + z * z)).astype(np.float32)   # > 0 inside
step = 2.0 / (n - 1)
verts, faces, normals, values = vexl.marching_cubes(volume, 0.0, spacing=(step, step, step))
corners = verts[faces]
area = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1).sum() / 2
print(f"{len(verts)} vertices, {len(faces)} triangles, area {area:.3f} (exact {4 * np.pi * 0.64:.3f})")
