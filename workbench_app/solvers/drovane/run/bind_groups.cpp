// The grouping of a block's bodies as Python records (make_groups), and those records taken into the run's native
// bodies of a block.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drovane/lattice/bindings.hpp"
#include "drovane/run/bind_groups.hpp"
#include "drovane/run/groups.hpp"

namespace drovane {

namespace {

using namespace pybind11::literals;

// The fifteen numeric columns of a group, in their order.
constexpr const char* COLUMNS[] = {"radius",    "reach",  "area",    "volume",    "mass",
                                   "inertia",   "inverse_inertia",   "stiffness", "damping",
                                   "angular",   "amplitude", "axis", "rotates",   "center", "origin"};

py::module_ numpy() { return py::module_::import("numpy"); }

// The values go through Python's tuple() first, so a list or an array of three counts serves as
// well as a tuple. The length is checked before an entry is read, and `what` opens the error
// message, so it should read as the subject of a sentence.
std::array<run::Index, 3> three(const py::handle& values, const char* what) {
  py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(values));
  if (py::len(t) != 3) throw py::value_error(std::string(what) + " needs three node counts, one per axis.");
  return {t[0].cast<run::Index>(), t[1].cast<run::Index>(), t[2].cast<run::Index>()};
}

// The stack over `members` of entry `name` of each shape, on the host in 64-bit, then in the run's type.
py::object column(const py::sequence& shapes, const std::vector<int>& members, const char* name, const py::object& real) {
  py::module_ np = numpy();
  py::list rows;
  // Each entry becomes a 64-bit array of its own, so numbers stack to (members) and vectors of
  // three to (members, 3). NumPy's stack refuses an empty list and entries of unequal shape, so
  // `members` must name at least one body.
  for (int i : members) rows.append(np.attr("asarray")(shapes[static_cast<std::size_t>(i)][name], "float64"));
  return np.attr("asarray")(np.attr("stack")(rows), real);
}

// Gives the column as one flat vector in C order, whatever its shape. Only the total number of
// values is checked: for two bodies with three values each, shapes (2, 3) and (6) both pass as 6.
// Callers index by body first, then component.
template <class T>
std::vector<T> values_of(const py::handle& value, const char* name, py::ssize_t size) {
  using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
  // On a failed conversion `ensure` clears Python's error and returns an empty handle, so the test
  // that follows is what turns the failure into an error naming the column.
  Array a = Array::ensure(value);
  if (!a) throw py::value_error(std::string("The group column ") + name + " must hold numbers.");
  if (a.size() != size)
    throw py::value_error(std::string("The group column ") + name + " has " + std::to_string(a.size()) +
                          " values; it needs " + std::to_string(size) + ".");
  // The values are copied, so the native records do not depend on the life of the Python arrays.
  return std::vector<T>(a.data(), a.data() + a.size());
}

// Reads a group record of make_groups into native columns. The length of `radius` sets the number
// of bodies, and the other columns are measured against it, so a column of another group or a
// truncated one stops here with its name.
template <class T>
run::GroupColumns<T> columns_of(const py::handle& group) {
  run::GroupColumns<T> c;
  const py::ssize_t n = py::len(group["radius"]);
  c.bodies = n;
  c.window = three(group["window"], "A group's window");
  c.radius = values_of<T>(group["radius"], "radius", n);
  c.reach = values_of<T>(group["reach"], "reach", n);
  c.mass = values_of<T>(group["mass"], "mass", n);
  c.volume = values_of<T>(group["volume"], "volume", n);
  // A (bodies, 3, 3) array is laid out row by row, with entry (i, j) of body b at 9b + 3i + j: for
  // body 1, row 2, column 0 that is 15.
  c.inertia = values_of<T>(group["inertia"], "inertia", 9 * n);
  c.inverse_inertia = values_of<T>(group["inverse_inertia"], "inverse_inertia", 9 * n);
  c.stiffness = values_of<T>(group["stiffness"], "stiffness", n);
  c.damping = values_of<T>(group["damping"], "damping", n);
  c.angular = values_of<T>(group["angular"], "angular", n);
  c.amplitude = values_of<T>(group["amplitude"], "amplitude", n);
  c.axis = values_of<T>(group["axis"], "axis", 3 * n);
  c.rotates = values_of<T>(group["rotates"], "rotates", n);
  c.center = values_of<T>(group["center"], "center", 3 * n);
  c.origin = values_of<T>(group["origin"], "origin", 3 * n);
  // make_groups stores the codes in NumPy's default integer type; here they are narrowed to 32
  // bits.
  c.code = values_of<std::int32_t>(group["code"], "code", n);
  c.turns = py::bool_(group["turns"]);
  py::object samples = py::reinterpret_borrow<py::object>(group["samples"]);
  // Sampled distances are optional. With None, the counts, the start and the step are not read
  // either, and their record entries may be absent.
  if (!samples.is_none()) {
    py::tuple shape = samples.attr("shape");
    if (py::len(shape) != 4 || shape[0].cast<py::ssize_t>() != n)
      throw py::value_error("Wrong shape of array samples. Expected (bodies, count_x, count_y, count_z).");
    // Axis 0 counts the bodies, so the node counts start at axis 1: samples of shape (2, 40, 30,
    // 20) give the counts 40, 30 and 20.
    for (int a = 0; a < 3; ++a) c.count[static_cast<std::size_t>(a)] = shape[a + 1].cast<run::Index>();
    // The expected size is the array's own, so only the conversion to numbers can fail here; the
    // number of bodies was compared above.
    c.samples = values_of<T>(samples, "samples", py::len(samples.attr("ravel")()));
    c.sample_start = values_of<T>(group["sample_start"], "sample_start", 3 * n);
    c.sample_step = values_of<T>(group["sample_step"], "sample_step", n);
  }
  return c;
}

// `n` must be the number of bodies of the matching columns. Each vector has three values per body
// and the orientation four, and a state from a different group size is refused.
template <class T>
run::GroupState<T> state_of(const py::handle& state, py::ssize_t n) {
  run::GroupState<T> s(n);
  s.displacement = values_of<T>(state["displacement"], "displacement", 3 * n);
  s.velocity = values_of<T>(state["velocity"], "velocity", 3 * n);
  s.acceleration = values_of<T>(state["acceleration"], "acceleration", 3 * n);
  s.residual = values_of<T>(state["residual"], "residual", 3 * n);
  s.spin = values_of<T>(state["spin"], "spin", 3 * n);
  s.spin_rate = values_of<T>(state["spin_rate"], "spin_rate", 3 * n);
  s.orientation = values_of<T>(state["orientation"], "orientation", 4 * n);
  return s;
}

}  // namespace

// The three lists run in parallel: entry g of each describes the same group, and a group's rows
// follow its member list. block_bodies_of and body_heat_of rely on that order.
py::tuple make_groups(const py::module_& m, const py::object& block, const py::sequence& shapes,
                      const py::object& real, bool warm) {
  py::module_ np = numpy();
  const py::object dtype = np.attr("dtype")(real);
  py::list law;
  // The law depends on the block's viscosity alone, so it is worked out once and the same list is
  // put into every group.
  for (py::handle part : m.attr("surface_law")(block.attr("viscosity"))) law.append(np.attr("asarray")(part, dtype));
  const py::sequence bodies = block.attr("bodies");
  // Shapes and bodies are paired by index below, so unequal lengths would describe a body with
  // another one's parameters or run past the end.
  if (py::len(shapes) != py::len(bodies))
    throw py::value_error("make_groups needs one set of body parameters per body of the block: " +
                          std::to_string(py::len(bodies)) + " bodies, " + std::to_string(py::len(shapes)) +
                          " sets.");
  // The keys decide which bodies may share arrays. The window and the sample counts belong to them
  // because stacking needs equal shapes; a body without a solid leaves its sample counts unset.
  std::vector<run::GroupKey> keys;
  for (std::size_t i = 0; i < py::len(bodies); ++i) {
    run::GroupKey k;
    k.window = three(shapes[i]["window"], "A body's window");
    py::object solid = bodies[i].attr("solid");
    if (!solid.is_none()) {
      py::tuple shape = np.attr("shape")(solid.attr("distance"));
      if (py::len(shape) != 3) throw py::value_error("A solid's distance samples need three axes.");
      k.samples = std::array<run::Index, 3>{shape[0].cast<run::Index>(), shape[1].cast<run::Index>(),
                                            shape[2].cast<run::Index>()};
    }
    k.fixed = py::str("fixed").equal(bodies[i].attr("motion"));
    keys.push_back(k);
  }
  // Each inner list holds indices into the block's bodies, which are valid for `shapes` and `keys`
  // too.
  const std::vector<std::vector<int>> members = run::group_members(keys);
  py::list all_members, groups, states;
  for (const std::vector<int>& group_members : members) {
    py::dict group;
    for (const char* name : COLUMNS) group[name] = column(shapes, group_members, name, dtype);
    py::list codes, body_list;
    // One turning member is enough to set this for the whole group: with `rotates` 0, 0 and 1 it
    // becomes true.
    bool turns = false;
    for (int i : group_members) {
      py::handle shape = shapes[static_cast<std::size_t>(i)];
      codes.append(shape["code"]);
      turns = turns || shape["rotates"].cast<double>() != 0.0;
      body_list.append(bodies[static_cast<std::size_t>(i)]);
    }
    // The window is part of the key, so the first member's stands for all.
    const py::handle first = shapes[static_cast<std::size_t>(group_members[0])];
    group["window"] = py::tuple(py::reinterpret_borrow<py::object>(first["window"]));
    group["code"] = np.attr("asarray")(codes, np.attr("int_"));
    group["turns"] = py::bool_(turns);
    group["samples"] = py::none();
    group["law"] = law;
    if (warm) {
      // These entries are written after the common columns, so a heat column of the same name
      // replaces the one already there.
      py::dict heat = m.attr("body_columns")(body_list);
      for (auto [name, values] : heat) group[name] = np.attr("asarray")(values, dtype);
    }
    // Looking at the first member suffices, because the presence of samples is part of the key.
    if (!bodies[static_cast<std::size_t>(group_members[0])].attr("solid").is_none()) {
      py::list samples, starts, steps;
      for (int i : group_members) {
        // Distances, start and step are all lengths and take the same factor, which turns them
        // into node spacings: with 20 nodes, a step of 0.05 becomes 1. Scaling only some of them
        // would shift or stretch the shape against its distances. The products are formed in
        // 64-bit and rounded to the run's type afterwards.
        const double nodes = shapes[static_cast<std::size_t>(i)]["nodes"].cast<double>();
        py::object solid = bodies[static_cast<std::size_t>(i)].attr("solid");
        samples.append(np.attr("asarray")(solid.attr("distance"), "float64").attr("__mul__")(nodes));
        starts.append(np.attr("asarray")(solid.attr("start"), "float64").attr("__mul__")(nodes));
        steps.append(solid.attr("step").cast<double>() * nodes);
      }
      group["samples"] = np.attr("asarray")(np.attr("stack")(samples), dtype);
      group["sample_start"] = np.attr("asarray")(np.attr("stack")(starts), dtype);
      group["sample_step"] = np.attr("asarray")(steps, dtype);
    }
    // Start state: only prescribed bodies move, at the peak speed of their sine along their axis.
    const py::ssize_t n = static_cast<py::ssize_t>(group_members.size());
    // A motion's code is its position in MOTIONS, so the position of "prescribed" is what the
    // group's codes are compared with.
    py::object prescribed = m.attr("MOTIONS").attr("index")("prescribed");
    // These three columns are stacked again in 64-bit, so that the speed is rounded once, after
    // the product, and not built from values already rounded to the run's type.
    py::object amplitude = column(shapes, group_members, "amplitude", py::dtype("float64"));
    py::object angular = column(shapes, group_members, "angular", py::dtype("float64"));
    py::object axis = column(shapes, group_members, "axis", py::dtype("float64"));
    // The product has shape (n, 1) so that it spreads over the three components of each axis. An
    // amplitude of 0.5 at angular 0.2 along (0, 1, 0) starts with velocity (0, 0.1, 0).
    py::object speed = np.attr("multiply")(amplitude.attr("__mul__")(angular).attr("reshape")(n, 1), axis);
    py::object moving = group["code"].attr("__eq__")(prescribed).attr("reshape")(n, 1);
    py::dict state;
    state["velocity"] = np.attr("asarray")(np.attr("where")(moving, speed, 0.0), dtype);
    for (const char* name : {"displacement", "acceleration", "residual", "spin", "spin_rate"})
      state[name] = np.attr("zeros")(py::make_tuple(n, 3), dtype);
    py::object orientation = np.attr("zeros")(py::make_tuple(n, 4), dtype);
    // The first component is 1 and the others 0, the quaternion of no rotation; all zeros would
    // not be a rotation at all.
    orientation[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)] = 1.0;
    state["orientation"] = orientation;
    py::list listed;
    for (int i : group_members) listed.append(i);
    all_members.append(listed);
    groups.append(group);
    states.append(state);
  }
  return py::make_tuple(all_members, groups, states);
}

// Also works for a block without bodies: the group lists are then empty, and the settings for
// walls, viscosity and sides are still filled in.
template <class T>
run::BlockBodies<T> block_bodies_of(const py::module_& m, const py::object& kase, const py::object& block,
                                    const py::tuple& grouped) {
  const py::sequence members = grouped[0], groups = grouped[1], states = grouped[2];
  std::vector<run::GroupColumns<T>> columns;
  std::vector<run::GroupState<T>> starts;
  std::vector<std::vector<int>> listed;
  for (std::size_t g = 0; g < py::len(groups); ++g) {
    columns.push_back(columns_of<T>(groups[g]));
    // The state's size comes from the columns just added, so the columns have to be pushed first.
    starts.push_back(state_of<T>(states[g], columns.back().bodies));
    listed.push_back(members[g].cast<std::vector<int>>());
  }
  run::BodySettings<T> settings;
  if (py::len(groups) != 0) {
    // All groups of a block carry the same law, so the first one's is taken. Without groups there
    // is no law to read, and both vectors keep their initial state.
    py::sequence law = groups[0]["law"];
    settings.places = values_of<T>(law[0], "places", py::len(law[0]));
    settings.fractions = values_of<T>(law[1], "fractions", py::len(law[1]));
  }
  const double speed = block.attr("speed").cast<double>(), resolution = block.attr("resolution").cast<double>();
  py::sequence gravity = kase.attr("gravity");
  // Turns gravity from units of U²/D into node spacings per time step squared. With speed 0.05 and
  // resolution 20, a gravity of -1 becomes -1 · 0.0025 / 20 = -0.000125.
  for (std::size_t a = 0; a < 3; ++a) settings.gravity[a] = T(gravity[a].cast<double>() * speed * speed / resolution);
  bool free = false;
  for (py::handle body : block.attr("bodies")) free = free || py::str("free").equal(body.attr("motion"));
  // Contacts need at least one free body in this block as well as a contact law in the case; fixed
  // and prescribed bodies alone leave them off.
  settings.contacts = free && !py::str("none").equal(kase.attr("contact"));
  settings.gap_fraction = kase.attr("gap_fraction").cast<double>();
  settings.gap_nodes = kase.attr("gap_nodes").cast<double>();
  const std::array<run::Index, 3> grid = three(block.attr("grid"), "A block's grid");
  settings.wall_model = py::str("log").equal(kase.attr("wall_model"));
  settings.viscosity = block.attr("viscosity").cast<double>();
  // The relaxation time in the block's own units, by the same formula as tau_of in the run's
  // bindings: a viscosity of 0.1 gives 0.8. The two must stay equal.
  settings.tau = 3.0 * settings.viscosity + 0.5;
  settings.own_tau = py::str("smagorinsky").equal(kase.attr("turbulence")) && kase.attr("smagorinsky").cast<double>() != 0.0;
  settings.sides = block_sides(block);
  {
    // The start flow's direction: the start velocity over the larger of its length and 1e-12.
    py::sequence start = kase.attr("start_velocity");
    double v[3], length = 0.0;
    for (std::size_t a = 0; a < 3; ++a) v[a] = start[a].cast<double>(), length += v[a] * v[a];
    length = std::max(std::sqrt(length), 1e-12);
    // A start velocity of (3, 0, 4) gives (0.6, 0, 0.8). For a flow at rest the lower bound on the
    // length prevents 0/0, and the direction is (0, 0, 0).
    for (std::size_t a = 0; a < 3; ++a) settings.stream[a] = v[a] / length;
  }
  const py::object solid = m.attr("SOLID");
  const py::sequence sides = m.attr("SIDES");
  // The indexing takes SIDES as pairs in the order of the axes, the low side at 2a and the high
  // side at 2a + 1.
  for (std::size_t a = 0; a < 3; ++a) {
    // A wall lies half a spacing outside the outermost node.
    const bool low = solid.contains(block.attr("side")(sides[2 * a]).attr("kind"));
    const bool high = solid.contains(block.attr("side")(sides[2 * a + 1]).attr("kind"));
    // With 64 nodes between two walls the limits are -0.5 and 63.5. A side that is not solid gets
    // an infinite limit, so that no position lies beyond it.
    settings.walls_low[a] = low ? T(-0.5) : -std::numeric_limits<T>::infinity();
    settings.walls_high[a] = high ? T(double(grid[a]) - 0.5) : std::numeric_limits<T>::infinity();
  }
  try {
    // The vectors are moved into the result and hold nothing usable afterwards.
    return run::BlockBodies<T>(std::move(columns), std::move(starts), std::move(listed), std::move(settings), grid);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// The template's body is in this source file, so other sources can link only to the types
// instantiated here. A further number type needs its own line, here and for body_heat_of.
template run::BlockBodies<float> block_bodies_of(const py::module_&, const py::object&, const py::object&,
                                                 const py::tuple&);
template run::BlockBodies<double> block_bodies_of(const py::module_&, const py::object&, const py::object&,
                                                  const py::tuple&);

// `grouped` must be the same result of make_groups that `bodies` was built from, since groups are
// matched by position and sized by the native columns.
template <class T>
run::BodyHeat<T> body_heat_of(const py::object& block, const py::tuple& grouped, const run::HeatPlan& plan,
                              const run::BlockBodies<T>& bodies) {
  const py::sequence groups = grouped[1];
  std::vector<calvex::HeatColumns<T>> columns;
  for (std::size_t g = 0; g < py::len(groups); ++g) {
    const py::handle group = groups[g];
    const py::ssize_t n = static_cast<py::ssize_t>(bodies.columns(g).bodies);
    calvex::HeatColumns<T> c;
    // Pairs each record entry with the member it fills. "warm" is looked up first, so for groups
    // made without heat it is the name in the error, although "area" and "volume" exist in every
    // group.
    for (auto [key, member] : {std::pair{"warm", &calvex::HeatColumns<T>::warm}, {"held", &calvex::HeatColumns<T>::held},
                               {"conducts", &calvex::HeatColumns<T>::conducts}, {"flux", &calvex::HeatColumns<T>::flux},
                               {"area", &calvex::HeatColumns<T>::area}, {"volume", &calvex::HeatColumns<T>::volume},
                               {"conductivity", &calvex::HeatColumns<T>::conductivity},
                               {"source", &calvex::HeatColumns<T>::source},
                               {"capacity", &calvex::HeatColumns<T>::capacity}}) {
      if (!group.contains(key)) throw py::value_error(std::string("The body groups have no heat column \"") + key + "\".");
      c.*member = values_of<T>(group[key], key, n);
    }
    columns.push_back(std::move(c));
  }
  // The flags describe the block as a whole, and conducting and surfaces may both be true. A fixed
  // body that conducts beside a free one that does not gives conducting and surfaces but not
  // carries; carries needs one body that both conducts and is not fixed.
  calvex::BodyKinds kinds;
  for (py::handle body : block.attr("bodies")) {
    const bool conducts = py::str("conducts").equal(body.attr("thermal"));
    kinds.conducting = kinds.conducting || conducts;
    kinds.surfaces = kinds.surfaces || !conducts;
    kinds.carries = kinds.carries || (conducts && !py::str("fixed").equal(body.attr("motion")));
  }
  const double edge = py::module_::import("workbench_app.solvers.calvex").attr("EDGE").cast<double>();
  return run::BodyHeat<T>(plan, bodies, std::move(columns), kinds, edge);
}

template run::BodyHeat<float> body_heat_of(const py::object&, const py::tuple&, const run::HeatPlan&,
                                           const run::BlockBodies<float>&);
template run::BodyHeat<double> body_heat_of(const py::object&, const py::tuple&, const run::HeatPlan&,
                                            const run::BlockBodies<double>&);

void register_groups(py::module_& m) {
  // The function keeps its own reference to the module and looks up surface_law, MOTIONS and
  // body_columns there at each call, so those names must be in the module by the time it is
  // called, not when it is bound.
  py::module_ self = m;
  m.def(
      "make_groups",
      [self](const py::object& block, const py::sequence& shapes, const py::object& real, bool warm) {
        return make_groups(self, block, shapes, real, warm);
      },
      py::arg("block"), py::arg("shapes"), py::arg("real"), py::arg("warm") = false,
      "Bodies whose arrays have the same sizes, to be handled together, and their states at the start.");
}

}  // namespace drovane
