"""The 3D run through drovane.solve: the flow on even and nested meshes, the chunks, the checks, the observers and
the messages."""

import _thread
import os
import threading

import numpy as np
import pytest
from thread_counts import outputs_at

from workbench_app.core.case import Side
from workbench_app.solvers import common, drovane as d, quellit as q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PERIODIC = tuple(Side("periodic") for _ in q.SIDES)


def sides(**kinds):
    """Six side records: periodic unless named."""
    return tuple(kinds.get(name, Side("periodic")) for name in q.SIDES)


def box(**changes):
    """A small periodic box that runs fast."""
    return d.Case3D(**{"size": (1.0, 1.0, 1.0), "sides": PERIODIC, "resolution": 8, "steps": 10, "chunk": 10,
                       **changes})


class Recorder:
    """Observers that record what they see and stop the run after `stop` calls."""

    def __init__(self, stop=None):
        self.flows, self.fields, self.stop = [], [], stop

    def observe_flows(self, done, flows, output):
        self.flows.append((done, flows, output))
        return self.stop is not None and len(self.flows) >= self.stop

    def observe(self, done, fields):
        self.fields.append((done, fields(0)))


# ---- physics ----

@pytest.mark.parametrize("precision", ["double", "single"])
def test_taylor_green_vortex_decays_at_the_rate_of_the_lattice_viscosity(precision):
    n = 24
    c = box(resolution=n, reynolds=10.0, steps=200, chunk=100, precision=precision)
    k = 2 * np.pi

    def initial(x, y, z):
        return (np.sin(k * x) * np.cos(k * y), -np.cos(k * x) * np.sin(k * y), 0.0 * z), 0.0

    seen = []
    d.solve(c, initial=initial, observe_flows=lambda done, flows, output: seen.append(
        (done, float(np.sqrt(np.mean(np.square(flows[0][1], dtype=np.float64)))))))
    (first, a), (last, b) = seen
    rate = np.log(a / b) / (last - first)
    expected = 2 * c.blocks[0].viscosity * (2 * np.pi / n) ** 2  # the amplitude's decay: exp(−2νk²t)
    assert rate == pytest.approx(expected, rel=0.01)


def test_channel_between_walls_reaches_its_parabola():
    walls = sides(left=Side("inlet", speed=1.0, profile="parabolic"), right=Side("outlet"), bottom=Side("wall"),
                  top=Side("wall"))
    c = d.Case3D(size=(2.0, 1.0, 0.75), sides=walls, resolution=12, reynolds=4.0, steps=1500, chunk=1500,
                 precision="double")
    r = Recorder()
    d.solve(c, observe_flows=r.observe_flows)
    b = c.blocks[0]
    flows = r.flows[-1][1][0]
    ny = b.grid[1]
    y = (np.arange(ny) + 0.5) / ny  # the walls lie half a spacing beyond the outermost nodes
    exact = 6.0 * y * (1.0 - y)
    for x in (b.grid[0] // 4, b.grid[0] // 2):  # away from the outlet, which bends the last nodes
        u = flows[1][x, :, :] / b.speed
        assert np.abs(u - exact[:, None]).max() < 0.01 * 1.5
        assert np.abs(flows[2][x]).max() < 1e-3 * b.speed and np.abs(flows[3][x]).max() < 1e-3 * b.speed


def test_uniform_start_is_the_start_velocity_everywhere_and_stays_in_a_periodic_box():
    c = box(start=(0.3, -0.2, 0.1), precision="double")
    r = Recorder()
    d.solve(c, observe_flows=r.observe_flows)
    flows = r.flows[-1][1][0]
    for a, v in enumerate((0.3, -0.2, 0.1)):
        assert np.abs(flows[1 + a] - v * c.speed).max() < 1e-15
    assert np.abs(flows[0]).max() < 1e-15 and max(np.abs(f).max() for f in flows[4:]) < 1e-15


# ---- chunks and observers ----

@pytest.mark.parametrize("stops, chunks", [
    (None, [500, 1000, 1200]),
    ((700, 100, 100, 5000, 0), [100, 600, 700, 1200]),
    (range(0, 1300, 400), [400, 800, 1200]),
    ({-3, 1200, 1199}, [500, 1000, 1199, 1200]),
])
def test_chunks_end_at_the_chunk_length_the_stops_and_the_last_step(stops, chunks):
    r = Recorder()
    d.solve(box(resolution=8, steps=1200, chunk=500), observe=r.observe, observe_flows=r.observe_flows, stops_at=stops)
    assert [done for done, _, _ in r.flows] == chunks == [done for done, _ in r.fields]
    assert all(output == {0: {}} for _, _, output in r.flows)  # one block without bodies and heat reports nothing


def test_a_true_observer_result_ends_the_run_after_its_chunk_and_skips_observe():
    r = Recorder(stop=1)
    assert d.solve(box(steps=30, chunk=10), observe=r.observe, observe_flows=r.observe_flows) == {}
    assert [done for done, _, _ in r.flows] == [10] and r.fields == []
    stopped = []
    d.solve(box(steps=30, chunk=10), observe=lambda done, fields: stopped.append(done) or True)
    assert stopped == [10]


def test_views_are_read_only_never_change_and_fields_are_the_region_over_u():
    views = []
    r = Recorder()

    def keep(done, flows, output):
        views.append((flows, [np.array(f) for f in flows[0]]))

    k = 2 * np.pi
    d.solve(box(steps=20, chunk=10, precision="double"), observe=r.observe, observe_flows=keep,
            initial=lambda x, y, z: ((np.sin(k * y), 0.0 * x, 0.0 * z), 0.01 * np.cos(k * z)))
    for flows, copies in views:
        for view, copy in zip(flows[0], copies):
            assert not view.flags.writeable
            np.testing.assert_array_equal(view, copy)  # a later chunk did not write into a kept view
        with pytest.raises(ValueError):
            flows[0][0][0, 0, 0] = 1.0
    excess, velocity = r.fields[-1][1]
    np.testing.assert_array_equal(excess, views[-1][1][0])
    np.testing.assert_array_equal(velocity[0], views[-1][1][1] / 0.05)
    assert len(views[0][0]) == 1 and len(views[0][0][0]) == 10


def test_turbulence_model_adds_the_relaxation_field():
    seen = []
    c = box(turbulence="smagorinsky", precision="double")
    d.solve(c, observe_flows=lambda done, flows, output: seen.append(flows))
    flows = seen[-1][0]
    assert len(flows) == 11
    np.testing.assert_allclose(flows[10], 1.0 / (3 * c.blocks[0].viscosity + 0.5), rtol=1e-14)


def test_initial_positions_are_a_sparse_mesh_over_d_and_called_once_per_block():
    calls = []

    def initial(x, y, z):
        calls.append((x, y, z))
        return (0.0, 0.0, 0.0), 0.0

    c = box(precision="single")
    d.solve(c, initial=initial)
    (x, y, z), = calls
    b = c.blocks[0]
    assert (x.shape, y.shape, z.shape) == ((8, 1, 1), (1, 8, 1), (1, 1, 8)) and x.dtype == np.float32
    np.testing.assert_allclose(x.ravel(), (np.arange(8) + b.shift[0]) / b.resolution)


# ---- errors ----

def test_a_nonfinite_solution_names_the_steps_of_its_chunk_and_is_not_shown():
    seen = []
    fast = 20.0  # far beyond what the lattice carries: the flow blows up after some tens of steps

    def initial(x, y, z):
        return (fast * np.sin(2 * np.pi * y), fast * np.sin(2 * np.pi * z), fast * np.sin(2 * np.pi * x)), 0.0

    with pytest.raises(RuntimeError) as raised:
        d.solve(box(steps=400, chunk=20, reynolds=1e5), initial=initial,
                observe_flows=lambda done, flows, output: seen.append(done))
    assert seen and seen == list(range(20, seen[-1] + 1, 20))
    a, b = seen[-1] + 1, seen[-1] + 20
    assert str(raised.value) == f"The solution became nonfinite during steps {a}\u2013{b}."


def test_solve_sets_the_environment_defaults_and_calls_on_device_once(monkeypatch):
    monkeypatch.delenv("XLA_PYTHON_CLIENT_PREALLOCATE", raising=False)
    monkeypatch.setenv("XLA_PYTHON_CLIENT_MEM_FRACTION", "0.5")
    devices = []
    d.solve(box(), on_device=devices.append)
    assert devices == common.devices()
    assert os.environ["XLA_PYTHON_CLIENT_PREALLOCATE"] == "false"
    assert os.environ["XLA_PYTHON_CLIENT_MEM_FRACTION"] == "0.5"


def test_the_largest_device_is_chosen_and_a_missing_backend_is_named(monkeypatch):
    small, large, equal = common.Device("a", 1), common.Device("b", 3), common.Device("c", 3)
    monkeypatch.setattr(common, "devices", lambda: [small, large, equal])
    chosen = []
    d.solve(box(), on_device=chosen.append)
    assert chosen == [large]

    def missing():
        raise RuntimeError("no backend here")

    monkeypatch.setattr(common, "devices", missing)
    with pytest.raises(RuntimeError, match="^The solver needs a JAX GPU backend. no backend here$") as raised:
        d.solve(box())
    assert isinstance(raised.value.__cause__, RuntimeError)


def test_running_out_of_memory_says_what_the_case_needs(monkeypatch):
    monkeypatch.setattr(common, "devices", lambda: [common.Device("big", 8 * 2 ** 30)])
    monkeypatch.setattr(d.Case3D, "memory", lambda self: 10 * 2 ** 30)

    def exhausted(x, y, z):
        raise MemoryError("out")

    with pytest.raises(RuntimeError) as raised:
        d.solve(box(), initial=exhausted)
    assert str(raised.value) == ("The GPU ran out of memory. This case needs about 10.0 GB and the GPU has 8 GB, part "
                                 "of which other programs may use. Use fewer nodes per diameter or a smaller box.")
    assert isinstance(raised.value.__cause__, MemoryError)
    with pytest.raises(ZeroDivisionError):
        d.solve(box(), observe_flows=lambda done, flows, output: 1 / 0)


def test_keyboard_interrupt_passes_through_untouched():
    def interrupt(done, flows, output):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        d.solve(box(), observe_flows=interrupt)


def test_ctrl_c_ends_a_long_chunk_between_its_steps():
    seen = []
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            d.solve(box(resolution=32, steps=100000, chunk=100000),
                    observe_flows=lambda done, flows, output: seen.append(done))
    finally:
        timer.cancel()
    assert seen == []


# ---- nested meshes ----

def nested(**changes):
    """Three levels in a periodic box: a level-1 block across y and z, a level-2 block inside it."""
    return d.Case3D(**{"size": (6.0, 3.0, 3.0), "sides": PERIODIC, "resolution": 32, "start": (1.0, 0.5, -0.25),
                       "precision": "double", "steps": 4, "chunk": 2,
                       "regions": (q.Region((1.5, 0.75, 0.75), (4.5, 2.25, 2.25), 1),
                                   q.Region((2.5, 1.25, 1.25), (3.5, 1.75, 1.75), 2)), **changes})


def outside_children(blocks, number):
    """Nodes of a block that no child covers (there the block's own fields hold the flow)."""
    b = blocks[number]
    keep = np.ones(b.grid, bool)
    for child in b.children:
        keep[tuple(slice(*r) for r in blocks[child].covered)] = False
    return keep


def test_a_uniform_flow_stays_uniform_to_rounding_across_three_levels():
    c = nested(steps=2, chunk=1)
    r = Recorder()
    assert d.solve(c, observe_flows=r.observe_flows) == {}
    blocks = c.blocks
    assert [output for _, _, output in r.flows] == [{0: {}, 1: {}, 2: {}}] * 2
    assert [b.level for b in blocks] == [0, 1, 2]
    start = np.array(c.start_velocity) * c.speed
    for done, flows, _ in r.flows:
        for number, fields in enumerate(flows):
            keep = outside_children(blocks, number)
            assert np.abs(fields[0][keep]).max() < 1e-13
            for a in range(3):
                assert np.abs(fields[1 + a][keep] - start[a]).max() < 1e-12 * c.speed
            assert max(np.abs(f[keep]).max() for f in fields[4:]) < 1e-13 * c.speed


RUN = """
import hashlib, sys
sys.path.insert(0, {root!r})
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q
k = 2 * np.pi
case = d.Case3D(size=(6.0, 3.0, 3.0), sides=tuple(Side("periodic") for _ in q.SIDES), resolution=32,
                turbulence="smagorinsky", steps=3, chunk=3,
                regions=(q.Region((1.5, 0.75, 0.75), (4.5, 2.25, 2.25), 1),
                         q.Region((2.5, 1.25, 1.25), (3.5, 1.75, 1.75), 2)))
digest = hashlib.sha256()
d.solve(case, initial=lambda x, y, z: ((np.sin(k * y / 3), np.cos(k * z / 3) + 0 * x, 0.1 + 0 * z), 0.0),
        observe_flows=lambda done, flows, output: [digest.update(np.ascontiguousarray(f).tobytes())
                                                   for fields in flows for f in fields])
print(digest.hexdigest())
"""


def test_nested_results_do_not_depend_on_the_thread_count():
    assert len(outputs_at(RUN.format(root=ROOT))) == 1


def test_taylor_green_vortex_over_a_refined_middle_decays_at_the_root_viscositys_rate():
    k = np.pi  # one wave across the box of 2 D
    c = d.Case3D(size=(2.0, 2.0, 2.0), sides=PERIODIC, resolution=32, reynolds=10.0, steps=120, chunk=60,
                 precision="double", regions=(q.Region((0.5, 0.5, 0.5), (1.5, 1.5, 1.5), 1),))
    root, inner = c.blocks
    assert len(inner.joined) == 6  # a finer block with ghosts on every side, inside the root
    seen = []

    def observe(done, fields):
        _, velocity = fields(0)
        seen.append((done, float(np.sqrt(np.mean(velocity[0] ** 2 + velocity[1] ** 2)))))

    d.solve(c, observe=observe,
            initial=lambda x, y, z: ((np.sin(k * x) * np.cos(k * y), -np.cos(k * x) * np.sin(k * y), 0 * z), 0.0))
    (first, a), (last, b) = seen
    rate = np.log(a / b) / (last - first)
    assert rate == pytest.approx(2 * root.viscosity * (k / root.resolution) ** 2, rel=0.01)


def wavy(x, y, z):
    k = 2 * np.pi / 3
    return (1.0 + 0.3 * np.sin(k * y) * np.cos(k * z), 0.2 * np.sin(k * x), 0.1 * np.cos(k * x + k * y)), \
        0.001 * np.sin(k * x) * np.cos(k * z)


def test_field_views_hold_the_means_of_the_8_and_64_finer_nodes_they_cover():
    regions = (q.Region((1.5, 0.75, 0.75), (4.5, 2.25, 2.25), 1), q.Region((2.45, 1.2, 1.2), (3.45, 1.7, 1.7), 2))
    c = nested(regions=regions, steps=1, chunk=1)
    b0, b1, b2 = c.blocks
    seen = {}

    def keep(done, flows, output):
        seen["flows"] = [[np.array(f) for f in fields] for fields in flows]

    d.solve(c, initial=wavy, observe_flows=keep,
            observe=lambda done, fields: seen.update(views=[fields(n) for n in range(3)]))
    views, flows = seen["views"], seen["flows"]
    own = [np.asarray(flows[n][0])[tuple(slice(*r) for r in b.region)] for n, b in enumerate((b0, b1, b2))]
    np.testing.assert_array_equal(views[2][0], own[2])
    # Offsets, in the middle block's region, of the finest block's covered box: even along every axis here, so
    # whole root nodes lie over 4 × 4 × 4 of its nodes.
    start = [b2.covered[a][0] - b1.region[a][0] for a in range(3)]
    assert all(s % 2 == 0 for s in start)
    root = np.asarray(views[0][0])
    c1 = [b1.covered[a][0] - b0.region[a][0] for a in range(3)]
    # 8: the root's nodes over the middle block, where no finest node lies beneath.
    means = own[1].reshape(own[1].shape[0] // 2, 2, own[1].shape[1] // 2, 2, own[1].shape[2] // 2, 2).mean((1, 3, 5))
    finest = np.zeros(means.shape, bool)
    finest[tuple(slice(start[a] // 2, (b2.covered[a][1] - b1.region[a][0] + 1) // 2) for a in range(3))] = True
    below = root[c1[0]:c1[0] + means.shape[0], c1[1]:c1[1] + means.shape[1], c1[2]:c1[2] + means.shape[2]]
    np.testing.assert_allclose(below[~finest], means[~finest], rtol=0, atol=1e-15)
    # 64: root nodes whose eight middle nodes all lie in the finest block's covered box.
    whole = [(b2.covered[a][1] - b2.covered[a][0]) // 2 for a in range(3)]
    e2 = own[2][:4 * whole[0], :4 * whole[1], :4 * whole[2]]
    deep = e2.reshape(whole[0], 4, whole[1], 4, whole[2], 4).mean((1, 3, 5))
    at = [c1[a] + start[a] // 2 for a in range(3)]
    np.testing.assert_allclose(root[at[0]:at[0] + whole[0], at[1]:at[1] + whole[1], at[2]:at[2] + whole[2]], deep,
                               rtol=0, atol=1e-15)
    assert np.abs(deep).max() > 1e-4  # the flow is not uniform, so the means say something


def test_an_enclosed_case_has_its_mean_density_after_every_chunk():
    walls = tuple(Side("wall") for _ in q.SIDES)
    regions = (q.Region((1.5, 0.75, 0.75), (4.5, 2.25, 2.25), 1),)
    c = nested(sides=walls, regions=regions, start=None, steps=6, chunk=2, precision="double")
    assert c.enclosed
    means = []

    def initial(x, y, z):
        velocity, excess = wavy(x, y, z)
        return velocity, 0.003 + excess  # mass above the mean density, which the restoration takes away

    d.solve(c, initial=initial, observe=lambda done, fields: means.append(float(np.mean(fields(0)[0]))))
    assert len(means) == 3 and max(abs(m) for m in means) < 1e-15


@pytest.mark.parametrize("smagorinsky", [0.1, 0.17, 0.3])
def test_each_nodes_relaxation_time_is_the_closed_form_of_its_flux(smagorinsky):
    c = box(resolution=12, turbulence="smagorinsky", smagorinsky=smagorinsky, precision="double", steps=3, chunk=3)
    seen = []
    k = 2 * np.pi
    d.solve(c, initial=lambda x, y, z: ((np.sin(k * y), np.cos(k * z), np.sin(k * x)), 0.01 * np.cos(k * y)),
            observe_flows=lambda done, flows, output: seen.append([np.array(f) for f in flows[0]]))
    f = seen[-1]
    tau = 3 * c.blocks[0].viscosity + 0.5
    size = np.sqrt(f[4] ** 2 + f[5] ** 2 + f[6] ** 2 + 2 * (f[7] ** 2 + f[8] ** 2 + f[9] ** 2))
    closed = 0.5 * (tau + np.sqrt(tau ** 2 + 18 * np.sqrt(2) * smagorinsky ** 2 * size / (1 + f[0])))
    assert size.max() > 1e-4  # the strain raises τ noticeably somewhere
    np.testing.assert_allclose(f[10], 1 / closed, rtol=1e-14)


@pytest.mark.parametrize("arguments, error, message", [
    (dict(stops_at=[5, 2.5]), TypeError, "The steps in stops_at must be whole numbers; 2.5 is not."),
    (dict(initial=lambda x, y, z: ((0.0, 0.0, 0.0),)), ValueError,
     "initial(x, y, z) must return two values, the velocity and the excess density; it returned 1."),
    (dict(initial=lambda x, y, z: ((0.0, 0.0), 0.0)), ValueError,
     "The velocity that initial(x, y, z) returns needs three components; it has 2."),
])
def test_bad_arguments_get_a_sentence_before_any_step(arguments, error, message):
    seen = []
    with pytest.raises(error) as raised:
        d.solve(box(), observe_flows=lambda done, flows, output: seen.append(done), **arguments)
    assert str(raised.value) == message and seen == []


def test_fields_kept_past_their_observer_call_refuse_instead_of_reading_a_finished_run():
    kept = []
    d.solve(box(), observe=lambda done, fields: kept.append(fields))
    with pytest.raises(RuntimeError, match="^The fields of a chunk can be worked out only while the observer"):
        kept[0](0)
    with pytest.raises(IndexError, match="^There is no block 1.$"):
        d.solve(box(), observe=lambda done, fields: fields(1))
