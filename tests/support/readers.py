"""Readers of the files riv's programs write, written from the formats alone so that a test
checks the writer against the format and not against itself: PNG (riv-capture's frames and
contact sheets), binary PLY and OBJ (riv-mesh's meshes), and the binary PPM of a screenshot.

    frame = read_png(path)                          # an Image
    header, vertices, faces = read_ply(path)        # a Mesh
    positions, normals, faces = read_obj(path)

Each raises AssertionError on a file that is not what riv writes, naming the path.
"""

import collections
import struct
import zlib


class Image:
    """An 8-bit RGB picture, rows top to bottom; from_ppm() reads a binary PPM."""

    def __init__(self, width, height, pixels):
        self.width = width
        self.height = height
        self.pixels = pixels

    @staticmethod
    def from_ppm(data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        return Image(int(fields[1]), int(fields[2]), data[pos + 1:])

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def colours(self, x0=0, y0=0, x1=None, y1=None):
        """The set of colours in the rectangle [x0, x1) x [y0, y1)."""
        x1 = self.width if x1 is None else x1
        y1 = self.height if y1 is None else y1
        found = set()
        for y in range(y0, y1):
            row = self.pixels[3 * (y * self.width + x0):3 * (y * self.width + x1)]
            found.update(zip(row[0::3], row[1::3], row[2::3]))
        return found


def read_png(path):
    """An 8-bit RGB, non-interlaced PNG file as an Image."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 2, 0), path
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    pixels = bytearray(stride * height)
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        pixels[y * stride:(y + 1) * stride] = row
        prev = row
    return Image(width, height, bytes(pixels))


# header: the header's lines; vertices: (x, y, z, nx, ny, nz) tuples of floats; faces: tuples
# of vertex indices from 0.
Mesh = collections.namedtuple("Mesh", "header vertices faces")


def read_ply(path):
    """A binary little-endian PLY of float positions and normals and int vertex lists."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    assert header[:2] == ["ply", "format binary_little_endian 1.0"], (path, header)
    elements = {}
    for line in header:
        fields = line.split()
        if fields[0] == "element":
            elements[fields[1]] = int(fields[2])
    properties = [l.split()[-1] for l in header if l.startswith("property float")]
    assert properties == ["x", "y", "z", "nx", "ny", "nz"], (path, properties)
    assert "property list uchar int vertex_indices" in header, path
    pos = end + 24 * elements["vertex"]
    vertices = list(struct.iter_unpack("<6f", data[end:pos]))
    assert len(vertices) == elements["vertex"], path
    faces = []
    for _ in range(elements["face"]):
        count = data[pos]
        faces.append(struct.unpack_from("<%di" % count, data, pos + 1))
        pos += 1 + 4 * count
    assert pos == len(data), (path, "the faces fill the rest")
    return Mesh(header, vertices, faces)


def read_obj(path):
    """An OBJ of `v`, `vn` and `f a//a b//b c//c` lines: (positions, normals, faces), the
    faces' indices from 0."""
    positions, normals, faces = [], [], []
    with open(path) as f:
        for line in f:
            kind, *rest = line.split()
            if kind == "v":
                positions.append(tuple(float(v) for v in rest))
            elif kind == "vn":
                normals.append(tuple(float(v) for v in rest))
            elif kind == "f":
                pairs = [c.split("//") for c in rest]
                assert all(a == b for a, b in pairs), (path, line)
                faces.append(tuple(int(a) - 1 for a, _ in pairs))
    return positions, normals, faces
