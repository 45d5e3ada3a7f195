// The checks of a 3D case before a run, and the warnings about a case that can run.
#include <cmath>
#include <string>
#include <vector>

#include "drovane/model/body_bindings.hpp"
#include "drovane/model/model.hpp"

namespace drovane {

namespace {

[[noreturn]] void fail(const std::string& message) { throw py::value_error(message); }

// Python's comparisons, so that the checks read numbers exactly as the records hold them.
bool compare(const py::handle& a, const py::handle& b, int op) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}
bool less(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LT); }
bool at_most(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LE); }

std::string body_text(py::ssize_t number) { return "Body " + std::to_string(number); }

// A sentence of the case model with its {number} filled in.
std::string with_number(std::string text, py::ssize_t number) {
  const std::string key = "{number}";
  return text.replace(text.find(key), key.size(), std::to_string(number));
}

// Spring and prescribed motions act along the body's direction, which then needs a length.
bool moves_along_nothing(const py::handle& body) {
  py::object motion = body.attr("motion");
  if (!py::str("spring").equal(motion) && !py::str("prescribed").equal(motion)) return false;
  py::sequence d = body.attr("direction");
  double length = 0.0;
  for (py::handle c : d) length += c.cast<double>() * c.cast<double>();
  return std::sqrt(length) == 0.0;
}

void check_box(const py::module_& m, const py::object& c) {
  const py::int_ zero(0), one(1);
  py::object builtins = py::module_::import("builtins");
  if (py::len(c.attr("sides")) != 6 || less(builtins.attr("min")(c.attr("grid")), py::int_(8)))
    fail("The box needs six sides and at least 8 lattice nodes along each of them.");
  py::object speed = c.attr("speed");
  if (!(less(zero, speed) && at_most(speed, py::float_(0.1))) || at_most(c.attr("reynolds"), zero) ||
      less(c.attr("steps"), one) || less(c.attr("chunk"), one))
    fail("Use a lattice speed up to 0.1, and a positive Reynolds number and number of steps.");
  if (!py::make_tuple("none", "smagorinsky").contains(c.attr("turbulence")) ||
      !m.attr("NODE_BYTES").contains(c.attr("precision")))
    fail("Unknown turbulence model or precision.");
  if (!py::make_tuple("none", "log").contains(c.attr("wall_model"))) fail("Unknown wall model.");
  if (py::bool_(c.attr("heat")) && (at_most(c.attr("prandtl"), zero) || less(c.attr("rayleigh"), zero)))
    fail("The Prandtl number must be positive, and the Rayleigh number zero or more.");
  py::sequence names = m.attr("SIDES");
  for (py::ssize_t pair = 0; pair < 3; ++pair) {
    py::object low = names[2 * pair], high = names[2 * pair + 1];
    const bool low_periodic = py::str("periodic").equal(c.attr("side")(low).attr("kind"));
    const bool high_periodic = py::str("periodic").equal(c.attr("side")(high).attr("kind"));
    if (low_periodic != high_periodic)
      fail("The " + low.cast<std::string>() + " and " + high.cast<std::string>() +
           " sides must both be periodic, or neither.");
  }
  py::set kinds;
  for (py::handle side : c.attr("sides")) kinds.add(side.attr("kind"));
  if (kinds.contains("inlet") && !(kinds.contains("outlet") || kinds.contains("stream")))
    fail("Fluid enters but has no way out.");
  for (py::handle region : c.attr("regions")) {
    bool bad = less(region.attr("level"), one);
    py::sequence low = region.attr("low"), high = region.attr("high");
    for (py::ssize_t a = 0; a < 3 && !bad; ++a) bad = !less(low[a], high[a]);
    if (bad) fail("A refined region needs a level of 1 or more, and a low corner below its high corner.");
  }
}

void check_bodies(const py::module_& m, const py::object& c) {
  const bool heat = py::bool_(c.attr("heat"));
  py::ssize_t number = 0;
  for (py::handle body : c.attr("bodies")) {
    ++number;
    if (!m.attr("MOTIONS").contains(body.attr("motion"))) fail(body_text(number) + " has an unknown motion.");
    if (moves_along_nothing(body))
      fail(with_number(ZERO_DIRECTION_OF_BODY, number));
    if (heat) {
      py::object least = py::module_::import("builtins").attr("min")(body.attr("conductivity_ratio"),
                                                                      body.attr("capacity_ratio"));
      if (!m.attr("BODY_THERMAL").contains(body.attr("thermal")) || at_most(least, py::int_(0)))
        fail(body_text(number) + ": the thermal conductivity and the heat capacity must be above zero.");
    }
  }
}

void check_fit(const py::module_& m, const py::object& c) {
  const double min_wall_gap = m.attr("MIN_WALL_GAP").cast<double>();
  for (py::handle block : c.attr("blocks")) {
    py::sequence numbers = block.attr("numbers"), bodies = block.attr("bodies");
    if (py::len(bodies) == 0) continue;
    const BlockLimits limits = limits_of(m, block);
    py::object resolution = block.attr("resolution");
    for (py::ssize_t n = 0; n < static_cast<py::ssize_t>(py::len(bodies)); ++n) {
      py::object body = bodies[n];
      const py::ssize_t number = numbers[n].cast<py::ssize_t>() + 1;
      if (less(resolution * py::object(body.attr("diameter")), py::int_(8))) fail("Use at least 8 lattice nodes across every body.");
      const BodyParameters p = parameters_of(block, body);
      for (int a = 0; a < 3; ++a)
        if (p.window[a] > limits.grid[a]) fail("The box is too small for body " + std::to_string(number) + ".");
      // Both ends of a prescribed path; a body without one is tested at its start, twice.
      py::array_t<double> travel = py::array_t<double>::ensure(m.attr("travel")(body));
      for (double sign : {-1.0, 1.0}) {
        double position[3];
        for (int a = 0; a < 3; ++a) position[a] = p.center[a] + sign * travel.at(a) * limits.resolution;
        const int side = leaves(limits, p.low, p.high, position, min_wall_gap);
        if (side < 0) continue;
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

py::list warnings_of(const py::module_& m, const py::object& c) {
  py::list out;
  py::list blocks = c.attr("blocks");
  const double tau = 3 * blocks[0].attr("viscosity").cast<double>() + 0.5;
  const bool regions = py::bool_(c.attr("regions"));
  if (py::str("none").equal(c.attr("turbulence")) && tau < 0.505) {
    std::string text = "Likely unstable: the relaxation time ";
    if (regions) text += "in the coarsest part of the mesh ";
    text += "is τ = " + py::str("%.6f").attr("__mod__")(tau).cast<std::string>() +
            ", too close to 0.5. Turn on the turbulence model, use more nodes, or lower the Reynolds number.";
    out.append(text);
  }
  if (!regions) return out;
  const double min_wall_gap = m.attr("MIN_WALL_GAP").cast<double>();
  py::sequence names = m.attr("SIDES");
  for (py::handle block : blocks) {
    py::sequence numbers = block.attr("numbers"), bodies = block.attr("bodies");
    for (py::ssize_t n = 0; n < static_cast<py::ssize_t>(py::len(bodies)); ++n) {
      py::object body = bodies[n];
      const bool free = py::str("free").equal(body.attr("motion"));
      if (!free && !py::str("spring").equal(body.attr("motion"))) continue;
      const BodyParameters p = parameters_of(block, body);
      const auto entries =
          room(limits_of(m, block), p.center, p.low, p.high, children_of(blocks, block), min_wall_gap);
      int nearest = -1;
      for (int side = 0; side < 6; ++side)
        if (entries[side].kind != Limit::side && (nearest < 0 || entries[side].distance < entries[nearest].distance))
          nearest = side;
      if (nearest < 0) continue;
      const std::string number = std::to_string(numbers[n].cast<py::ssize_t>() + 1);
      const std::string distance = py::str("%.2g").attr("__mod__")(entries[nearest].distance).cast<std::string>();
      const std::string name = names[nearest].cast<std::string>();
      const std::string away = "about " + distance + " D away, towards the " + name;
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

void register_checks(py::module_& m) {
  py::object cls = m.attr("Case3D");
  py::object self = m;
  py::setattr(cls, "validate",
              py::cpp_function(
                  [self](const py::object& c) {
                    const py::module_ mod = py::reinterpret_borrow<py::module_>(self);
                    check_box(mod, c);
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
