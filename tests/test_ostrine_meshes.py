"""The worker's body meshes through the module: types, counts and enclosed volumes."""

import numpy as np
import pytest

from workbench_app.solvers import ostrine


def signed_volume(verts, faces):
    a, b, c = (verts[faces[:, k]].astype(np.float64) for k in range(3))
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum()) / 6.0


@pytest.mark.parametrize("edges, counts", [((2.0, 1.0, 0.5), (8, 6, 6)), ((1.0, 1.0, 1.0), (2, 2, 2)),
                                           ((0.3, 2.0, 5.0), (3, 9, 4))])
def test_a_box_encloses_its_volume_wound_outward(edges, counts):
    verts, faces, normals = ostrine._box_mesh(*edges, *counts)
    nx, ny, nz = counts
    assert verts.dtype == np.float32 and faces.dtype == np.int32 and normals.dtype == np.float32
    assert len(verts) == 2 * (nx * ny + nx * nz + ny * nz)
    assert len(faces) == 4 * ((nx - 1) * (ny - 1) + (nx - 1) * (nz - 1) + (ny - 1) * (nz - 1))
    assert signed_volume(verts, faces) == pytest.approx(np.prod(edges), rel=1e-6)
    assert {tuple(n) for n in normals} == {(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)}


@pytest.mark.parametrize("radius, nu, nv", [(1.0, 28, 16), (0.25, 6, 3), (3.0, 40, 21)])
def test_a_sphere_is_wound_inward_with_radial_normals(radius, nu, nv):
    verts, faces, normals = ostrine._sphere_mesh(radius, nu, nv)
    assert (len(verts), len(faces)) == (nu * (nv - 2) + 2, 2 * nu * (nv - 2))
    # Inward: a negative volume; the vertices lie on the sphere, so the polyhedron is inside the ball.
    assert 0 < -signed_volume(verts, faces) < 4 / 3 * np.pi * radius ** 3
    assert np.array_equal(normals, verts / np.float32(radius))
    np.testing.assert_allclose(np.linalg.norm(verts, axis=1), radius, rtol=1e-6)


@pytest.mark.parametrize("call, message", [
    (lambda: ostrine._sphere_mesh(1.0, 2, 16), "A sphere mesh needs at least 3 longitudes and 3 latitudes."),
    (lambda: ostrine._box_mesh(1.0, 1.0, 1.0, 1, 6, 6), "A box mesh needs at least 2 grid values per edge."),
    (lambda: ostrine._vertex_normals(np.zeros((3, 2)), np.zeros((1, 3))),
     "The vertices must be an array of rows of three numbers."),
    (lambda: ostrine._vertex_normals(np.zeros((3, 3)), np.array([[0, 1, 2**40]])),
     "A triangle names vertex 1099511627776, beyond 32-bit indices."),
])
def test_meshes_that_cannot_be_made_are_refused(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
