// The checks of a 3D case before a run, and the warnings about a case that can run.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drovane/model/bind_values.hpp"
#include "drovane/model/body_bindings.hpp"
#include "drovane/model/model.hpp"

namespace drovane {

namespace {

// Gives the Python class Case3D its `validate` and `warnings` methods. `validate` runs its checks
// in a fixed order and stops at the first failure with a ValueError, and later checks lean on
// earlier ones: the side checks index six sides because the box check has counted them, and the
// fit check builds the mesh only from regions and bodies that passed. Field values mostly come
// through the readers of bind_values.hpp, so that a wrong type gives a sentence about the field.
// `warnings` collects sentences in a list instead, and repeats just the tests on the Reynolds
// number and the speed.
[[noreturn]] void fail(const std::string& message) { throw py::value_error(message); }

// Python's comparisons, so that the checks read numbers exactly as the records hold them.
bool compare(const py::handle& a, const py::handle& b, int op) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  // A result of -1 means that the comparison itself raised. The Python error is already set, so it
  // is passed on as it stands instead of being read as false.
  if (result < 0) throw py::error_already_set();
  return result == 1;
}
bool less(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LT); }

// Bodies are counted from 1 in messages, so callers pass the index plus one.
std::string body_text(py::ssize_t number) { return "Body " + std::to_string(number); }

// A sentence of the case model with its {number} filled in.
std::string with_number(std::string text, py::ssize_t number) {
  // The text must hold the key: without it `find` gives npos and `replace` throws
  // std::out_of_range. Only the first occurrence is filled in.
  const std::string key = "{number}";
  return text.replace(text.find(key), key.size(), std::to_string(number));
}

// The owner that the readers put before a quoted field name, as in: The case's "speed" is nan.
const std::string CASE = "The case's";
// Shared by check_numbers and warnings_of, so both refuse these values with the same sentence.
constexpr const char* NUMBERS = "Use a lattice speed up to 0.1, and a positive Reynolds number and number of steps.";

std::string owner_of(py::ssize_t number) { return body_text(number) + "'s"; }

bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()) != 0; }

// Spring and prescribed motions act along the body's direction, which then needs a length.
bool moves_along_nothing(const py::handle& body, py::ssize_t number) {
  // The comparison is Python's own, so a motion that is not text compares as unequal instead of
  // failing in a cast.
  py::object motion = body.attr("motion");
  if (!py::str("spring").equal(motion) && !py::str("prescribed").equal(motion)) return false;
  // Read only for the two motions that use it, so a fixed or free body is not refused here for its
  // direction.
  const Vec3 d = finite3(body, "direction", owner_of(number));
  // The test is for exactly zero. Besides (0, 0, 0) it catches components so small that their
  // squares underflow, such as 1e-200.
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) == 0.0;
}

// Check 1.
void check_box(const py::object& c) {
  // The sides are counted first, so the grid is not worked out for a case with the wrong number of
  // them. The smallest count decides: a grid of (12, 8, 8) passes and (12, 8, 7) fails.
  if (py::len(c.attr("sides")) != 6 || less(py::module_::import("builtins").attr("min")(c.attr("grid")), py::int_(8)))
    fail("The box needs six sides and at least 8 lattice nodes along each of them.");
}

// Check 2, where NaN fails as a number at or below zero does; then the Reynolds number must be finite and the
// steps and the chunk whole numbers a run can finish.
void check_numbers(const py::object& c) {
  // `number` lets NaN and infinity through, so that the range test below answers first, with its
  // one sentence for the four values.
  const double speed = number(c, "speed", CASE), reynolds = number(c, "reynolds", CASE);
  const double steps = number(c, "steps", CASE), chunk = number(c, "chunk", CASE);
  if (!(0.0 < speed && speed <= 0.1) || !(reynolds > 0.0) || !(steps >= 1.0) || !(chunk >= 1.0)) fail(NUMBERS);
  // After the test above only an infinite Reynolds number is left to refuse. The speed needs no
  // such line, because its range has an upper end.
  finite(c, "reynolds", CASE);
  // A value such as 2.5 or 1000.0 passes the test for 1 or more and is refused here, since `whole`
  // takes only an int.
  whole(c, "steps", CASE, 1, MAX_STEPS);
  whole(c, "chunk", CASE, 1, MAX_STEPS);
}

// Checks 3 to 5, then the models' numbers and the vectors of the case.
void check_models(const py::module_& m, const py::object& c) {
  py::object precision = c.attr("precision");
  // The precision must be text before it is looked up in NODE_BYTES. That is a dict, and looking
  // up an unhashable value such as a list would raise a TypeError.
  if (!py::make_tuple("none", "smagorinsky").contains(c.attr("turbulence")) || !is_text(precision) ||
      !m.attr("NODE_BYTES").contains(precision))
    fail("Unknown turbulence model or precision.");
  if (!py::make_tuple("none", "log").contains(c.attr("wall_model"))) fail("Unknown wall model.");
  // Without heat these two numbers are not read, so a case may then hold anything in them. With
  // heat, the comparisons refuse NaN and `finite` afterwards refuses infinity.
  if (py::bool_(c.attr("heat"))) {
    if (!(number(c, "prandtl", CASE) > 0.0) || !(number(c, "rayleigh", CASE) >= 0.0))
      fail("The Prandtl number must be positive, and the Rayleigh number zero or more.");
    finite(c, "prandtl", CASE);
    finite(c, "rayleigh", CASE);
  }
  // The constant has to be finite under either turbulence setting, but above zero only when the
  // Smagorinsky model is on.
  const double smagorinsky = finite(c, "smagorinsky", CASE);
  if (py::str("smagorinsky").equal(c.attr("turbulence")) && !(smagorinsky > 0.0))
    fail("The Smagorinsky constant must be above zero. Give smagorinsky a positive value.");
  finite3(c, "gravity", CASE);
  finite3(c, "down", CASE);
  // None is a valid start: the start velocity is then worked out from the inlets.
  if (!c.attr("start").is_none()) finite3(c, "start", CASE);
  if (!(finite(c, "gap_fraction", CASE) >= 0.0) || !(finite(c, "gap_nodes", CASE) >= 0.0))
    fail("The contact gaps must be zero or more. Give gap_fraction and gap_nodes values of 0 or more.");
}

// Every side a side record of a known kind; then checks 6 and 7.
void check_sides(const py::module_& m, const py::object& c) {
  py::sequence names = m.attr("SIDES");
  py::sequence sides = c.attr("sides");
  py::object kinds_known = py::module_::import("workbench_app.core.case").attr("SIDE_KINDS");
  // Six is certain here because check_box ran before. Position k in `sides` belongs to position k
  // in SIDES.
  for (py::ssize_t k = 0; k < 6; ++k) {
    py::object side = sides[k];
    const std::string name = names[k].cast<std::string>();
    if (!py::hasattr(side, "kind"))
      fail("The " + name + " side is " + shown(side) + ", not a side record. Give it a Side.");
    py::object kind = side.attr("kind");
    // The test for text comes first, so a kind of another type gets this sentence and is not
    // looked up.
    if (!is_text(kind) || !kinds_known.contains(kind)) {
      std::string known;
      const auto count = py::len(kinds_known);
      // Joins the names as a sentence does: three of them read "a", "b" or "c", and a single one
      // gets no separator.
      for (std::size_t i = 0; i < count; ++i)
        known += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + "\"" +
                 py::sequence(kinds_known)[i].cast<std::string>() + "\"";
      fail("The " + name + " side has the unknown kind " + shown(kind) + ". Use " + known + ".");
    }
  }
  // The sides of one axis stand next to each other in SIDES, so the pairs are positions 0 and 1, 2
  // and 3, 4 and 5.
  for (py::ssize_t pair = 0; pair < 3; ++pair) {
    py::object low = names[2 * pair], high = names[2 * pair + 1];
    const bool low_periodic = py::str("periodic").equal(c.attr("side")(low).attr("kind"));
    const bool high_periodic = py::str("periodic").equal(c.attr("side")(high).attr("kind"));
    if (low_periodic != high_periodic)
      fail("The " + low.cast<std::string>() + " and " + high.cast<std::string>() +
           " sides must both be periodic, or neither.");
  }
  // The kinds can go in a set because the loop above let only known text through.
  py::set kinds;
  for (py::handle side : sides) kinds.add(side.attr("kind"));
  // A single outlet or stream side is enough for any number of inlets. A box without an inlet is
  // not held to this.
  if (kinds.contains("inlet") && !(kinds.contains("outlet") || kinds.contains("stream")))
    fail("Fluid enters but has no way out.");
}

// Check 8, on corners read as three finite numbers each.
void check_regions(const py::object& c) {
  std::size_t number = 0;
  for (py::handle region : c.attr("regions")) {
    // The count goes up while the owner is built, so `number` is already this region's number,
    // from 1, in the lines below.
    const std::string owner = "Region " + std::to_string(++number) + "'s";
    if (!py::hasattr(region, "level") || !py::hasattr(region, "low") || !py::hasattr(region, "high"))
      fail("Region " + std::to_string(number) + " is " + shown(region) + ", not a region record. Give it a Region.");
    // `level_of` throws for a level that is no whole number or lies too far from zero. Levels from
    // 0 down to the lower limit come back and are marked bad here.
    bool bad = level_of(region, number) < 1;
    // Both corners are read even when the level is bad, so a malformed corner is reported before a
    // low level.
    const Vec3 low = finite3(region, "low", owner), high = finite3(region, "high", owner);
    // The comparison is strict on each axis, so a region of zero thickness fails.
    for (std::size_t a = 0; a < 3 && !bad; ++a) bad = !(low[a] < high[a]);
    if (bad) fail("A refined region needs a level of 1 or more, and a low corner below its high corner.");
  }
}

// A body's sphere of reach and its box at the start, over D.
struct Reach {
  Vec3 center, low, high;
  double radius;
};

// The shape is taken at diameter 1, from the solid or as a sphere of radius 0.5, then scaled and
// moved to the center. A sphere of diameter 2 at x = 3 spans 2 to 4 and has a radius of 1.
Reach reach_of(const py::handle& body, py::ssize_t number) {
  const std::string owner = owner_of(number);
  Reach r{finite3(body, "center", owner), {}, {}, 0.5};
  const double diameter = finite(body, "diameter", owner);
  Vec3 low{-0.5, -0.5, -0.5}, high{0.5, 0.5, 0.5};
  py::object solid = body.attr("solid");
  if (!solid.is_none()) {
    const std::string of = owner + " solid's";
    low = finite3(solid, "low", of), high = finite3(solid, "high", of), r.radius = finite(solid, "reach", of);
  }
  r.radius *= diameter;
  for (std::size_t a = 0; a < 3; ++a) r.low[a] = r.center[a] + diameter * low[a], r.high[a] = r.center[a] + diameter * high[a];
  return r;
}

// Two bodies overlap where their boxes and their spheres of reach both do; for spheres this is exact.
bool overlap(const Reach& a, const Reach& b) {
  double squared = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    // Strict comparisons let bodies touch. The boxes alone are too coarse for spheres: unit
    // spheres at (0, 0, 0) and (0.8, 0.8, 0) have overlapping boxes, but their centers are 1.13
    // apart, more than the radii's sum of 1, so they pass.
    if (!(a.low[k] < b.high[k] && b.low[k] < a.high[k])) return false;
    squared += (a.center[k] - b.center[k]) * (a.center[k] - b.center[k]);
  }
  return std::sqrt(squared) < a.radius + b.radius;
}

// Checks 9 and 10 body by body, each with the numbers its motion reads; then no two bodies may overlap.
void check_bodies(const py::module_& m, const py::object& c) {
  const bool heat = py::bool_(c.attr("heat"));
  py::object record = m.attr("Body3D");
  std::vector<Reach> reaches;
  py::ssize_t number = 0;
  for (py::handle body : c.attr("bodies")) {
    ++number;
    const std::string owner = owner_of(number);
    // Comes before the other reads, which count on the fields of Body3D being there.
    if (!py::isinstance(body, record))
      fail(body_text(number) + " is " + shown(body) + ", not a body record. Give it a Body3D.");
    if (!m.attr("MOTIONS").contains(body.attr("motion"))) fail(body_text(number) + " has an unknown motion.");
    // Filled in body order, so that index i in the pair loop is body i + 1. Reading the reach also
    // refuses a center or diameter that is not finite.
    reaches.push_back(reach_of(body, number));
    if (moves_along_nothing(body, number))
      fail(with_number(ZERO_DIRECTION_OF_BODY, number));
    py::object motion = body.attr("motion");
    const bool spring = py::str("spring").equal(motion), prescribed = py::str("prescribed").equal(motion);
    // Each number is read only for the motions that use it, and the short circuit keeps `finite`
    // from refusing the others. A fixed body may hold a mass ratio of zero, and an amplitude
    // counts only for a prescribed motion.
    if ((spring || py::str("free").equal(motion)) && !(finite(body, "mass_ratio", owner) > 0.0))
      fail(owner + " mass ratio must be above zero. Give mass_ratio a positive value.");
    if ((spring || prescribed) && !(finite(body, "frequency", owner) > 0.0))
      fail(owner + " frequency must be above zero. Give frequency a positive value.");
    if (spring && !(finite(body, "damping_ratio", owner) >= 0.0))
      fail(owner + " damping ratio must be zero or more. Give damping_ratio a value of 0 or more.");
    if (prescribed) finite(body, "amplitude", owner);
    if (heat) {
      // The qualified name is needed because the counter `number` hides the function in this
      // scope.
      const double conductivity = drovane::number(body, "conductivity_ratio", owner);
      const double capacity = drovane::number(body, "capacity_ratio", owner);
      if (!m.attr("BODY_THERMAL").contains(body.attr("thermal")) || !(conductivity > 0.0) || !(capacity > 0.0))
        fail(body_text(number) + ": the thermal conductivity and the heat capacity must be above zero.");
      // An infinite ratio passes the test for above zero, so it is refused here.
      finite(body, "conductivity_ratio", owner);
      finite(body, "capacity_ratio", owner);
    }
  }
  // Compares each pair once, at the starting positions. Paths of moving bodies play no part in it.
  for (std::size_t i = 0; i < reaches.size(); ++i)
    for (std::size_t j = i + 1; j < reaches.size(); ++j)
      if (overlap(reaches[i], reaches[j]))
        fail("Bodies " + std::to_string(i + 1) + " and " + std::to_string(j + 1) +
             " overlap. Move them apart, or make them smaller.");
}

// Tests each body against the block that carries it: first the nodes across it, then its window
// against the block's grid, then its distance from the edges. Reading `blocks` lays out the mesh,
// so this has to come after the checks of regions and bodies.
void check_fit(const py::module_& m, const py::object& c) {
  const double min_wall_gap = m.attr("MIN_WALL_GAP").cast<double>();
  for (py::handle block : c.attr("blocks")) {
    py::sequence numbers = block.attr("numbers"), bodies = block.attr("bodies");
    if (py::len(bodies) == 0) continue;
    const BlockLimits limits = limits_of(m, block);
    py::object resolution = block.attr("resolution");
    for (py::ssize_t n = 0; n < static_cast<py::ssize_t>(py::len(bodies)); ++n) {
      py::object body = bodies[n];
      // `numbers` holds each body's position in the whole case, from 0, which differs from its
      // position n in this block.
      const py::ssize_t number = numbers[n].cast<py::ssize_t>() + 1;
      // The resolution is the block's own, in nodes per D. At 16 nodes per D a diameter of 0.5
      // gives 8 and passes, while 0.4 gives 6.4 and fails. The negated form makes NaN fail too.
      if (!(resolution.cast<double>() * drovane::number(body, "diameter", owner_of(number)) >= 8.0))
        fail("Use at least 8 lattice nodes across every body.");
      const BodyParameters p = parameters_of(block, body);
      for (int a = 0; a < 3; ++a)
        if (p.window[a] > limits.grid[a]) fail("The box is too small for body " + std::to_string(number) + ".");
      // Both ends of a prescribed path; a body without one is tested at its start, twice.
      py::array_t<double> travel = py::array_t<double>::ensure(m.attr("travel")(body));
      for (double sign : {-1.0, 1.0}) {
        double position[3];
        // The travel is over D, so the resolution brings it to the units of the center. A travel
        // of 0.5 at 32 nodes per D moves the center 16 each way.
        for (int a = 0; a < 3; ++a) position[a] = p.center[a] + sign * travel.at(a) * limits.resolution;
        // A negative result means that the body fits. Otherwise it is the position in SIDES of the
        // side that is too near.
        const int side = leaves(limits, p.low, p.high, position, min_wall_gap);
        if (side < 0) continue;
        // At a joined side the block ends inside the box, so the advice is about levels and room
        // and not about a side of the box.
        if (limits.joined[side])
          fail(body_text(number) +
               " does not fit in its refined region, because regions end well before an inlet or an outlet. Use "
               "fewer levels, or more room around the body.");
        fail(body_text(number) + " is too close to the " +
             py::sequence(m.attr("SIDES"))[side].cast<std::string>() + " side.");
      }
    }
  }
}

// The warning about a case whose memory estimate exceeds what a run may take of the largest compute device.
std::optional<std::string> memory_warning(const py::object& c) {
  py::module_ common = py::module_::import("workbench_app.solvers.common");
  double device = 0.0;
  // The largest single device counts, not the sum over the devices.
  for (py::handle d : common.attr("devices")()) device = std::max(device, common.attr("device_memory")(d).cast<double>());
  const double allowed = device * common.attr("MEMORY_SHARE").cast<double>();
  const double need = c.attr("memory")().cast<double>();
  // A need equal to the allowance still passes without a warning.
  if (!(need > allowed)) return std::nullopt;
  // One GB is 2 to the power 30 bytes here, so 1610612736 bytes read as 1.5.
  const auto gb = [](double bytes) { return py::str("{:.1f}").attr("format")(bytes / 1073741824.0).cast<std::string>(); };
  return "This case needs about " + gb(need) + " GB of memory, more than the " + gb(allowed) + " GB a run may take of "
         "the " + gb(device) + " GB of the largest device here. Use fewer nodes per diameter, fewer refined levels or "
         "a smaller box.";
}

py::list warnings_of(const py::module_& m, const py::object& c) {
  py::list out;
  // `warnings` can be called without `validate`, so these two are tested before the blocks and
  // their viscosity are read.
  if (!(number(c, "reynolds", CASE) > 0.0) || !(number(c, "speed", CASE) > 0.0)) fail(NUMBERS);
  py::list blocks = c.attr("blocks");
  // The first block spans the whole box, and with regions it is the coarsest. A viscosity of 0.001
  // gives 0.503 and a warning, while 0.002 gives 0.506 and none.
  const double tau = 3 * blocks[0].attr("viscosity").cast<double>() + 0.5;
  const bool regions = py::bool_(c.attr("regions"));
  if (py::str("none").equal(c.attr("turbulence")) && tau < 0.505) {
    std::string text = "Likely unstable: the relaxation time ";
    if (regions) text += "in the coarsest part of the mesh ";
    // Six decimals keep a value such as 0.500120 visibly apart from 0.5.
    text += "is τ = " + py::str("%.6f").attr("__mod__")(tau).cast<std::string>() +
            ", too close to 0.5. Turn on the turbulence model, use more nodes, or lower the Reynolds number.";
    out.append(text);
  }
  if (auto text = memory_warning(c)) out.append(*text);
  // What follows is about the edges of refined regions, which a case without regions does not
  // have.
  if (!regions) return out;
  const double min_wall_gap = m.attr("MIN_WALL_GAP").cast<double>();
  py::sequence names = m.attr("SIDES");
  for (py::handle block : blocks) {
    py::sequence numbers = block.attr("numbers"), bodies = block.attr("bodies");
    for (py::ssize_t n = 0; n < static_cast<py::ssize_t>(py::len(bodies)); ++n) {
      py::object body = bodies[n];
      const bool free = py::str("free").equal(body.attr("motion"));
      // Only free and spring bodies go on. A prescribed path is known beforehand, and check_fit
      // tests both of its ends.
      if (!free && !py::str("spring").equal(body.attr("motion"))) continue;
      const BodyParameters p = parameters_of(block, body);
      const auto entries =
          room(limits_of(m, block), p.center, p.low, p.high, children_of(blocks, block), min_wall_gap);
      // Finds the closest limit that is not a side of the box itself. On a tie the earlier side
      // stays, and -1 means there is no such limit to warn about.
      int nearest = -1;
      for (int side = 0; side < 6; ++side)
        if (entries[side].kind != Limit::side && (nearest < 0 || entries[side].distance < entries[nearest].distance))
          nearest = side;
      if (nearest < 0) continue;
      const std::string number = std::to_string(numbers[n].cast<py::ssize_t>() + 1);
      // Two significant digits, so 3.14159 reads as 3.1 and 0.0456 as 0.046.
      const std::string distance = py::str("%.2g").attr("__mod__")(entries[nearest].distance).cast<std::string>();
      const std::string name = names[nearest].cast<std::string>();
      const std::string away = "about " + distance + " D away, towards the " + name;
      // Comes before the split by motion, because a finer region nearby stops a free body and a
      // spring body alike.
      if (entries[nearest].kind == Limit::finer)
        out.append("Body " + number + " lies outside the refined region nearby, and the run stops if it reaches it, " +
                   away + ". A body cannot move from one level of the mesh to another.");
      else if (free)
        out.append("Body " + number +
                   " moves freely, but it cannot leave its refined region: the run stops if it reaches the region's "
                   "edge, " + away +
                   ". For a body that travels far, such as a falling or settling particle, use an even mesh, or a "
                   "region around its whole path.");
      else
        out.append("Body " + number + " is on springs and can move about " + distance + " D towards the " + name +
                   " before it reaches the edge of its refined region, where the run stops. Make the region larger "
                   "if it may swing further.");
    }
  }
  return out;
}

}  // namespace

// Case3D must already be set on the module. The lambdas keep the module itself, so its constants
// and `travel` are looked up at each call.
void register_checks(py::module_& m) {
  py::object cls = m.attr("Case3D");
  py::object self = m;
  py::setattr(cls, "validate",
              py::cpp_function(
                  [self](const py::object& c) {
                    const py::module_ mod = py::reinterpret_borrow<py::module_>(self);
                    check_box(c);
                    check_numbers(c);
                    check_models(mod, c);
                    check_sides(mod, c);
                    check_regions(c);
                    check_bodies(mod, c);
                    check_fit(mod, c);  // the mesh is built only for a case whose regions and bodies passed
                  },
                  py::name("validate"), py::is_method(cls),
                  "Raises a ValueError with the sentence of the first problem that stops a run."));
  py::setattr(cls, "warnings",
              py::cpp_function(
                  [self](const py::object& c) { return warnings_of(py::reinterpret_borrow<py::module_>(self), c); },
                  py::name("warnings"), py::is_method(cls),
                  "What may not go as meant, in plain words. ``validate`` raises the problems that stop a run."));
}

}  // namespace drovane
