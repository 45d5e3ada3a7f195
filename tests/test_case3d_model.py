"""The workbench's 3D case model: its file, defaults and checks, surface files, body measures and the solver case."""

import json
import math
import pathlib
import struct

import numpy as np
import pytest

from workbench_app.core.case3d import Body3DModel, Case3DModel, read_stl
from workbench_app.solvers import drovane, ostrine

# The unit cube's 12 triangles, wound outward, as corner indices into its 8 corners (bit k of an index: axis k).
CUBE_TRIANGLES = [(0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6), (0, 1, 5), (0, 5, 4),
                  (2, 6, 7), (2, 7, 3), (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5)]


def cube_corners(edge, at=(0.0, 0.0, 0.0)):
    return [[at[k] + edge * ((n >> k) & 1) for k in range(3)] for n in range(8)]


def write_ascii_cube(path, edge, at=(0.0, 0.0, 0.0)):
    corners = cube_corners(edge, at)
    lines = ["solid cube"]
    for triangle in CUBE_TRIANGLES:
        lines += ["  facet normal 0 0 0", "    outer loop"]
        lines += [f"      vertex {' '.join(repr(v) for v in corners[c])}" for c in triangle]
        lines += ["    endloop", "  endfacet"]
    path.write_text("\n".join(lines + ["endsolid cube", ""]), encoding="ascii")


def write_binary_cube(path, edge, at=(0.0, 0.0, 0.0)):
    corners = cube_corners(edge, at)
    data = b"solid but binary".ljust(80, b" ") + struct.pack("<I", len(CUBE_TRIANGLES))
    for triangle in CUBE_TRIANGLES:
        data += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *corners[c]) for c in triangle)
        data += struct.pack("<H", 0)
    path.write_bytes(data)


# ---- the file ----

def test_defaults_and_a_round_trip_through_the_settings(tmp_path):
    path = tmp_path / "case.json"
    path.write_text("{}", encoding="utf-8")
    model = Case3DModel.load(path)
    assert (model.size, model.reference_length, model.field_snapshots, model.save_volume) == \
        ((12.0, 8.0, 8.0), 1.0, 4, "coarse")
    assert (model.width, model.height, model.slice_xy_z, model.volume_precision) == (8.0, 8.0, None, "float16")
    assert model.sides == drovane.Case3D().sides and model._base_dir() == tmp_path
    settings = {"size": [6, 3, 3], "length_unit": "mm", "bodies": [{"shape": "box", "center_x": 2, "center_y": 1.5,
                                                                     "center_z": 1.5, "corner_radius": 0.25}],
                "sides": {"top": {"kind": "wall"}}}
    model = Case3DModel.from_settings(settings)
    again = Case3DModel.from_settings(json.loads(json.dumps(model.to_dict())))
    assert again == model and model.length_scale == 0.001 and model.reference_length_m == 0.001
    assert model.side("top").kind == "wall" and model.side("left") == drovane.Case3D().side("left")


@pytest.mark.parametrize("settings, message", [
    ([], "A case file must hold one JSON object of settings."),
    ({"sizes": [1, 2, 3]}, 'The case setting "sizes" is unknown.'),
    ({"size": [1, 2]}, 'The case setting "size" must be a list of three finite numbers; it is [1, 2].'),
    ({"size": [1, 0, 2]}, 'The case setting "size" must be three numbers above 0; it is [1, 0, 2].'),
    ({"steps": 2.5}, 'The case setting "steps" must be a whole number from 0 to 2⁶³ − 1; it is 2.5.'),
    ({"heat": "yes"}, 'The case setting "heat" must be true or false; it is "yes".'),
    ({"slice_xz_y": "middle"}, 'The case setting "slice_xz_y" must be a finite number; it is "middle".'),
    ({"save_volume": "most"}, 'The case setting "save_volume" must be one of "none", "coarse", "finest", "all"; '
                              'it is "most".'),
    ({"sides": {"up": {}}}, 'The case setting "sides.up" is unknown.'),
    ({"sides": {"left": {"kind": "open"}}}, 'The case setting "sides.left.kind" must be one of "wall", "slip", '
                                            '"inlet", "outlet", "stream", "periodic"; it is "open".'),
    ({"bodies": {}}, 'The case setting "bodies" must be a list of bodies.'),
    ({"bodies": [{"radius": 1}]}, 'The case setting "bodies.0.radius" is unknown.'),
    ({"bodies": [{}, {"diameter": 0}]}, 'The case setting "bodies.1.diameter" must be a number above 0; it is 0.'),
    ({"bodies": [{"shape": "stl"}]}, 'The case setting "bodies.0.stl_path" must name a surface file for a body of '
                                     'shape "stl".'),
    ({"bodies": [{"shape": "box", "size_z": 0.5, "corner_radius": 0.3}]},
     'The case setting "bodies.0.corner_radius" must be from 0 to half the shortest edge; it is 0.3.'),
])
def test_bad_settings_are_refused_naming_the_key(settings, message):
    with pytest.raises(ValueError) as raised:
        Case3DModel.from_settings(settings)
    assert str(raised.value) == message


def test_a_file_that_is_not_json_is_refused(tmp_path):
    path = tmp_path / "case.json"
    path.write_text("{'steps': 10}", encoding="utf-8")
    with pytest.raises(ValueError, match="^The case file .*case.json is not valid JSON: "):
        Case3DModel.load(path)


def test_validate_reads_the_surface_files(tmp_path):
    body = {"shape": "stl", "stl_path": "part.stl", "center_x": 4.0, "center_y": 4.0, "center_z": 4.0}
    model = Case3DModel.from_settings({"bodies": [body]}, folder=tmp_path)
    with pytest.raises(FileNotFoundError, match="part.stl"):
        model.validate()
    # One triangle of a cube alone encloses nothing.
    (tmp_path / "part.stl").write_text("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                       "vertex 0 1 0\nendloop\nendfacet\nendsolid x\n", encoding="ascii")
    with pytest.raises(ValueError, match='^Body 1: the surface file "part.stl" encloses no volume.$'):
        model.validate()


@pytest.mark.parametrize("settings, message", [
    ({"bodies": [{"center_x": 1.0, "center_y": 1.0, "center_z": 8.0}]}, "Body 1: its centre must lie inside the box."),
    ({"slice_xy_z": 9.0}, 'The case setting "slice_xy_z" must lie in the box, from 0 to 8.0.'),
    ({"steps": 0}, None),
])
def test_validate_raises(settings, message):
    model = Case3DModel.from_settings(settings)
    with pytest.raises(ValueError) as raised:
        model.validate()
    if message:
        assert str(raised.value) == message


# ---- surface files ----

@pytest.mark.parametrize("writer", [write_ascii_cube, write_binary_cube])
def test_stl_files_binary_and_ascii_give_the_same_mesh(tmp_path, writer):
    writer(tmp_path / "cube.stl", 2.0, at=(1.0, -1.0, 0.0))
    surface = read_stl(tmp_path / "cube.stl")
    assert surface.vertices.shape == (8, 3) and surface.faces.shape == (12, 3)
    assert np.array_equal(surface.center, [2.0, 0.0, 1.0]) and np.array_equal(surface.size, [2.0, 2.0, 2.0])
    corners = np.array(cube_corners(2.0, (1.0, -1.0, 0.0)))
    assert np.array_equal(surface.vertices[surface.faces], corners[np.array(CUBE_TRIANGLES)])


@pytest.mark.parametrize("content, message", [
    (b"", "is neither a binary nor an ASCII STL file"),
    (b"solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid x\n",
     "has a facet without three vertices"),
    (b"solid x\nvertex 0 0 nope\n", "has a vertex that is not three numbers"),
    (b"solid x\nendsolid x\n", "holds no triangles"),
])
def test_bad_stl_files_are_refused(tmp_path, content, message):
    (tmp_path / "bad.stl").write_bytes(content)
    with pytest.raises(ValueError, match=message):
        read_stl(tmp_path / "bad.stl")


# ---- body measures ----

@pytest.mark.parametrize("body, frontal, volume, area", [
    (Body3DModel(diameter=2.0), math.pi, 4.0 / 3.0 * math.pi, 4.0 * math.pi),
    (Body3DModel(shape="box", diameter=2.0, size_y=1.0, size_z=0.5), 0.5, 1.0, 7.0),
    # A cube whose rounding is half its edge is the sphere of that diameter.
    (Body3DModel(shape="box", diameter=2.0, size_y=2.0, size_z=2.0, corner_radius=1.0), math.pi,
     4.0 / 3.0 * math.pi, 4.0 * math.pi),
    (Body3DModel(shape="stl", stl_path="cube.stl", diameter=0.5), 0.25, 0.125, 1.5),
])
def test_frontal_area_volume_and_surface_area(tmp_path, body, frontal, volume, area):
    write_binary_cube(tmp_path / "cube.stl", 3.0)
    assert body.frontal_area(tmp_path) == pytest.approx(frontal, rel=1e-12)
    assert body.extent_of(tmp_path) == pytest.approx((volume, area), rel=1e-12)


@pytest.mark.parametrize("shape", ["box", "stl"])
def test_sampled_shapes_are_negative_inside_and_measure_the_body(tmp_path, shape):
    write_ascii_cube(tmp_path / "cube.stl", 1.0, at=(3.0, 3.0, 3.0))
    body = Body3DModel(shape=shape, stl_path="cube.stl", diameter=1.0)
    solid = body.solid(tmp_path, 0.125)
    assert isinstance(solid, drovane.Solid)
    assert (solid.volume, solid.area) == pytest.approx((1.0, 6.0), rel=1e-12)
    assert solid.reach == pytest.approx(math.sqrt(0.75), rel=1e-12)
    np.testing.assert_allclose(solid.inertia, np.eye(3) / 6.0, atol=1e-12)
    distance = solid.distance
    middle = tuple(n // 2 for n in distance.shape)
    assert distance[middle] < 0 and distance[0, 0, 0] > 0


def test_stl_and_box_samples_agree_for_a_cube(tmp_path):
    write_binary_cube(tmp_path / "cube.stl", 1.0)
    box = Body3DModel(shape="box").solid(tmp_path, 0.25)
    stl = Body3DModel(shape="stl", stl_path="cube.stl").solid(tmp_path, 0.25)
    assert box.distance.shape == stl.distance.shape
    np.testing.assert_allclose(stl.distance, box.distance, atol=1e-6)


def test_the_solver_case_measures_lengths_over_d_and_keeps_the_bodies_order():
    model = Case3DModel.from_settings({
        "size": [12, 6, 6], "reference_length": 2.0, "resolution": 8, "steps": 7, "heat": True, "rayleigh": 10.0,
        "bodies": [{"center_x": 3, "center_y": 3, "center_z": 3, "diameter": 2.0, "thermal": "flux"},
                   {"shape": "box", "center_x": 8, "center_y": 3, "center_z": 3, "diameter": 2.0, "size_y": 2.0,
                    "size_z": 2.0}]})
    case = model.to_solver_case()
    assert (case.size, case.steps, case.heat, case.rayleigh, case.resolution) == ((6.0, 3.0, 3.0), 7, True, 10.0, 8.0)
    sphere, box = case.bodies
    assert (sphere.center, sphere.diameter, sphere.solid, sphere.thermal) == ((1.5, 1.5, 1.5), 1.0, None, "flux")
    assert box.center == (4.0, 1.5, 1.5) and box.solid.volume == pytest.approx(1.0)
    assert model.memory() == case.memory()


# ---- body meshes of the case model's bodies ----

def test_surface_file_meshes_are_centred_and_scaled_to_the_diameter(tmp_path):
    write_binary_cube(tmp_path / "cube.stl", 3.0, at=(10.0, 0.0, 0.0))
    verts, faces, normals = ostrine._build_body_surface_mesh(
        Body3DModel(shape="stl", stl_path="cube.stl", diameter=1.5), tmp_path)
    surface = read_stl(tmp_path / "cube.stl")
    assert verts.dtype == np.float32 and faces.dtype == np.int32 and normals.dtype == np.float32
    assert np.array_equal(verts, ((surface.vertices - surface.center) * 0.5).astype(np.float32))
    assert np.array_equal(faces, surface.faces)
    # Every corner's normal is a unit vector pointing out of the cube, into the corner's own octant.
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, rtol=1e-6)
    assert np.array_equal(np.sign(normals), np.sign(verts))


class FakeSurface:
    def __init__(self, size):
        self.size = np.array(size, dtype=float)
        self.vertices = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [4.0, 4.0, 4.0]])
        self.faces = np.array([[0, 1, 2]])
        self.center = np.zeros(3)


class FakeBody:
    def __init__(self, shape, size=(1, 1, 1), stl_path="part.stl", diameter=1.0):
        self.shape, self.stl_path, self.diameter, self.size_y, self.size_z = shape, stl_path, diameter, 1.0, 1.0
        self.size = size
        self.asked = []

    def surface(self, base_dir):
        self.asked.append(base_dir)
        return FakeSurface(self.size)


@pytest.mark.parametrize("size, scale", [((0, 2, 4), 0.25), ((3, 2, 4), 1 / 3), ((0, 0, 0), 1.0)])
def test_a_surface_file_is_scaled_by_its_length_along_x_or_its_largest(size, scale):
    body = FakeBody("stl", size)
    verts, faces, normals = ostrine._build_body_surface_mesh(body, "folder")
    assert body.asked == ["folder"]
    assert np.array_equal(verts, (FakeSurface(size).vertices * scale).astype(np.float32))
    # The unused vertex gets no normal; the triangle's corners its +z normal.
    assert np.array_equal(normals, [[0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 0]])


@pytest.mark.parametrize("shape, path", [("stl", ""), ("stl", None), ("cylinder", "part.stl")])
def test_other_shapes_and_stl_without_a_file_are_the_sphere(shape, path):
    body = FakeBody(shape, stl_path=path, diameter=3.0)
    verts, faces, normals = ostrine._build_body_surface_mesh(body, "folder")
    assert body.asked == []
    for got, want in zip((verts, faces, normals), ostrine._sphere_mesh(1.5)):
        assert np.array_equal(got, want)


def test_vertex_normals_add_every_occurrence_and_refuse_unknown_vertices():
    verts = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32)
    # The same triangle twice and once turned over: the sums cancel to nothing at every corner.
    normals = ostrine._vertex_normals(verts, np.array([[0, 1, 2], [0, 1, 2], [0, 2, 1], [0, 2, 1]]))
    assert np.array_equal(normals, np.zeros((3, 3), np.float32))
    with pytest.raises(IndexError, match="^Triangle 0 names vertex 3, but the mesh has 3 vertices.$"):
        ostrine._vertex_normals(verts, np.array([[0, 1, 3]]))


@pytest.mark.parametrize("name, grid", [("channel3d.json", (80, 20, 20)), ("sphere3d.json", (80, 30, 30)),
                                        ("heated_sphere3d.json", (64, 24, 24))])
def test_the_example_case_loads_and_is_valid(name, grid):
    model = Case3DModel.load(pathlib.Path(__file__).resolve().parent.parent / "examples" / name)
    model.validate()
    assert model.to_solver_case().blocks[0].grid == grid
