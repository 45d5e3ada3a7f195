// The host side of a 3D run: the snapshot plan, the body meshes, the staged archive, the flow observer that
// writes each snapshot while the run goes on, and the histories and description written after it.
#include "run/solve.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "run/plan.hpp"
#include "ylvara/worker.hpp"

namespace ylvara::ostrine {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using worker::attr;
using worker::emit;

// This is 1024³, so the memory figure in the out-of-memory message is in binary gigabytes.
constexpr double GIGABYTE = 1073741824.0;

py::object results(const char* name) { return attr("workbench_app.post.results3d", name); }

// Uses Python's built-in format, so spec follows Python's rules: "04d" turns 7 into "0007".
std::string format(const char* spec, const py::object& value) {
  return py::str(py::module_::import("builtins").attr("format")(value, spec)).cast<std::string>();
}

// Four digits is a minimum width, not a limit: 12345 keeps its five digits. Names sort in snapshot
// order up to 9999.
std::string padded(std::int64_t index) { return format("04d", py::int_(index)); }

// What the run fixes before it starts and what its observer fills, shared by the observer and the writing after.
struct Run {
  // The archive is set only while the staging callback in solve_case_model runs, and write needs
  // it to be set.
  py::object case_model, solver_case, archive, vol_dtype;
  py::list blocks;
  // The case model's reference length. Case lengths are divided by it before they meet the
  // solver's blocks.
  double ref = 1.0;
  std::set<std::int64_t> snap_set;
  py::list slices_meta;
  std::vector<std::int64_t> volume_blocks;
  std::vector<py::tuple> body_meshes;
  // Maps a body's number to the block that lists it; lookups fall back to block 0 for a body that
  // is not listed.
  std::map<std::int64_t, std::int64_t> body_home_block;
  // Holds the first cell of each saved volume by block number. The observer fills it and the
  // description reads it after the run.
  std::map<std::int64_t, std::vector<std::int64_t>> vol_origins;
  // A step's position in this list is the snapshot number used in entry names.
  std::vector<std::int64_t> saved_snap_steps;

  void write(const std::string& name, const py::object& array) const {
    results("write_npy_entry")(archive, name, array);
  }
};

// With slices switched off the list is empty, so the observer's slice loop does nothing and the
// description records no slices.
py::list slice_records(const py::object& model) {
  py::list out;
  if (!py::bool_(model.attr("save_slices"))) return out;
  py::sequence bodies = model.attr("bodies");
  const bool any = py::len(bodies) > 0;
  // An explicit position wins, then the first body's centre, then the middle of the domain: an
  // extent of 4.0 with no bodies gives 2.0.
  auto place = [&](const char* key, const char* center, const char* extent) -> py::object {
    py::object given = model.attr(key);
    if (!given.is_none()) return given;
    if (any) return py::object(bodies[0]).attr(center);
    return model.attr(extent).attr("__mul__")(0.5);
  };
  const py::object z = place("slice_xy_z", "center_z", "width"), y = place("slice_xz_y", "center_y", "height");
  // Positions stay in case length units here, as the description stores them; the observer divides
  // by the reference length when it cuts.
  out.append(py::dict("id"_a = "xy", "label"_a = "Side view (XY midplane)", "axis"_a = 2, "position"_a = py::float_(z)));
  out.append(py::dict("id"_a = "xz", "label"_a = "Top view (XZ midplane)", "axis"_a = 1, "position"_a = py::float_(y)));
  return out;
}

// The body's vertices and normals placed where it is at the chunk's last step, over D in the box frame.
std::pair<py::array_t<double>, py::array_t<double>> placed(const Run& run, std::int64_t body_i,
                                                           const py::object& chunk_output) {
  // The block must be known first, because the chunk's motion arrays are looked up by block and
  // indexed by the body's place within that block.
  const std::int64_t blk_i = run.body_home_block.count(body_i) ? run.body_home_block.at(body_i) : 0;
  py::object blk = run.blocks[py::size_t(blk_i)];
  // The slot is the body's place in the block's numbers, not its number in the case: with numbers
  // 2 and 5, body 5 has slot 1.
  std::int64_t slot = 0;
  {
    std::int64_t k = 0;
    for (py::handle n : blk.attr("numbers")) {
      if (n.cast<std::int64_t>() == body_i) {
        slot = k;
        break;
      }
      ++k;
    }
  }
  // No shift and the identity rotation remain in force when the chunk has no motion for this
  // block, so a body at rest is placed at its case position.
  std::array<double, 3> disp{0.0, 0.0, 0.0};
  std::array<double, 9> rot{1, 0, 0, 0, 1, 0, 0, 0, 1};
  py::object key = py::int_(blk_i);
  if (chunk_output.contains(key)) {
    py::object entry = chunk_output[key];
    if (entry.contains("displacement")) {
      py::module_ np = py::module_::import("numpy");
      py::object shifted = np.attr("asarray")(entry["displacement"], "dtype"_a = "float64");
      // Index −1 takes the last step of the chunk, the moment the flow fields belong to.
      disp = shifted[py::make_tuple(-1, slot)].cast<std::array<double, 3>>();
      const double resolution = blk.attr("resolution").cast<double>();
      // The division brings the shift to the same unit as the centre over the reference length: 8
      // at resolution 32 becomes 0.25.
      for (double& d : disp) d /= resolution;
      if (entry.contains("orientation")) {
        py::object turned = np.attr("asarray")(entry["orientation"], "dtype"_a = "float64")[py::make_tuple(-1, slot)];
        py::array_t<double, py::array::c_style | py::array::forcecast> m(results("quat_to_matrix")(turned));
        // The copy below reads nine doubles through a raw pointer, so the size must be checked
        // first.
        if (m.size() != 9) throw py::value_error("A rotation matrix must be 3 × 3.");
        std::copy(m.data(), m.data() + 9, rot.begin());
      }
    }
  }
  py::object body = py::sequence(run.case_model.attr("bodies"))[py::size_t(body_i)];
  std::array<double, 3> center{};
  const char* names[] = {"center_x", "center_y", "center_z"};
  // The case centre is scaled by the reference length, but the shift is already in that unit and
  // is added as it is.
  for (int a = 0; a < 3; ++a) center[a] = body.attr(names[a]).cast<double>() / run.ref + disp[a];

  const py::tuple& mesh = run.body_meshes[std::size_t(body_i)];
  // The flags guarantee contiguous row-major floats, which the pointer arithmetic below depends
  // on.
  py::array_t<float, py::array::c_style | py::array::forcecast> verts(mesh[0]), normals(mesh[2]);
  const py::ssize_t n = verts.shape(0);
  py::array_t<double> points({n, py::ssize_t(3)}), turned({n, py::ssize_t(3)});
  double* p = points.mutable_data();
  double* t = turned.mutable_data();
  for (py::ssize_t v = 0; v < n; ++v) {
    const float* x = verts.data() + 3 * v;
    const float* m = normals.data() + 3 * v;
    for (int a = 0; a < 3; ++a) {
      // Row a of the rotation is applied to both vectors. Vertices are also scaled and moved to
      // the centre; normals are only turned, so their length is kept.
      double along = 0.0, normal = 0.0;
      for (int b = 0; b < 3; ++b) {
        along += double(x[b]) / run.ref * rot[std::size_t(3 * a + b)];
        normal += double(m[b]) * rot[std::size_t(3 * a + b)];
      }
      p[3 * v + a] = along + center[std::size_t(a)];
      t[3 * v + a] = normal;
    }
  }
  return {points, turned};
}

// The flow observer: "progress" after every chunk; at a snapshot step the slices, the surfaces and the volumes
// of the blocks' flow (with their temperature when heat is on), then "snapshot". Never ends the run.
bool on_flows(Run& run, const py::object& done_value, const py::object& flows, const py::object& chunk_output,
              const py::object& temperature) {
  const std::int64_t done = done_value.cast<std::int64_t>();
  // Progress is sent before the snapshot test, so chunks that save nothing are reported too.
  emit("progress", py::dict("done"_a = done, "total"_a = run.solver_case.attr("steps").cast<std::int64_t>()));
  // Lets Python handle pending signals between chunks; an interrupt then raises here instead of
  // waiting for the run to finish.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // The match is exact, which is why solve_case_model passes the same planned steps to the solver
  // as its stops.
  if (!run.snap_set.count(done)) return false;
  // The size is read before the step is added, so the first snapshot has number 0.
  const std::int64_t snap_idx = std::int64_t(run.saved_snap_steps.size());
  run.saved_snap_steps.push_back(done);
  const std::string index = padded(snap_idx);
  py::object speed = run.solver_case.attr("speed");
  // Temperatures are converted once per snapshot and shared by the slices, surfaces and volumes
  // below; None means no temperature entries are written.
  py::object warm = temperature.is_none() ? py::none() : results("temperatures")(temperature, run.blocks);
  const std::size_t count = py::len(run.blocks);

  for (py::handle record : run.slices_meta) {
    py::object axis = record["axis"];
    py::float_ pos_d(record["position"].cast<double>() / run.ref);
    for (std::size_t blk_i = 0; blk_i < count; ++blk_i) {
      py::object slab = results("extract_slab_slice")(flows, run.blocks, blk_i, axis, pos_d, speed);
      // A block that gives no slice gets no entries, so block numbers in the slice names can have
      // gaps.
      if (slab.is_none()) continue;
      py::sequence parts(slab);
      if (py::len(parts) != 4) throw py::value_error("A slice must give the four arrays u, v, w and p.");
      // Snapshot 2, slice xy and block 1 give names such as s0002_xy_b1_u.npy.
      const std::string prefix = "s" + index + "_" + record["id"].cast<std::string>() + "_b" + std::to_string(blk_i);
      const char* names[] = {"_u.npy", "_v.npy", "_w.npy", "_p.npy"};
      for (std::size_t k = 0; k < 4; ++k) run.write(prefix + names[k], parts[k]);
      if (!warm.is_none())
        run.write(prefix + "_t.npy",
                  results("slab_of")(warm[py::int_(blk_i)], run.blocks[blk_i], axis, pos_d));
    }
  }

  py::sequence bodies = run.case_model.attr("bodies");
  if (py::bool_(run.case_model.attr("save_surface")) && py::len(bodies) > 0) {
    py::sequence solver_bodies = run.solver_case.attr("bodies");
    for (std::int64_t body_i = 0; body_i < std::int64_t(py::len(bodies)); ++body_i) {
      // The body is sampled with its home block, the same one that placed uses for its motion, so
      // the two lookups must agree.
      const std::int64_t blk_i = run.body_home_block.count(body_i) ? run.body_home_block.at(body_i) : 0;
      const auto [points, normals] = placed(run, body_i, chunk_output);
      py::sequence sampled = results("sample_surface_fields")(flows, run.blocks, blk_i, points, normals, speed);
      if (py::len(sampled) != 2) throw py::value_error("A surface sample must give pressure and speed.");
      // Here the number after b is the body's, whereas in slice and volume names it is the
      // block's.
      const std::string prefix = "surf_" + index + "_b" + std::to_string(body_i);
      run.write(prefix + "_p.npy", sampled[0]);
      run.write(prefix + "_speed.npy", sampled[1]);
      if (warm.is_none()) continue;
      py::object body = solver_bodies[py::size_t(body_i)];
      const std::string thermal = body.attr("thermal").cast<std::string>();
      py::object found;
      // A body with a prescribed temperature gets that one value at all its vertices; the other
      // kinds are sampled from the flow's temperature.
      if (thermal == "temperature") {
        found = py::module_::import("numpy").attr("full")(points.shape(0), body.attr("temperature_ratio"),
                                                          "dtype"_a = "float32");
      } else {
        found = results("surface_temperature")(warm[py::int_(blk_i)], run.blocks[py::size_t(blk_i)], points, normals,
                                               thermal == "conducts");
      }
      run.write(prefix + "_t.npy", found);
    }
  }

  // The set serves the lookups of children below, while the loop keeps the order of the list.
  const std::set<std::int64_t> saved(run.volume_blocks.begin(), run.volume_blocks.end());
  for (const std::int64_t blk_i : run.volume_blocks) {
    py::object block = run.blocks[py::size_t(blk_i)];
    bool fill = false;
    // One child without a saved volume is enough to ask for filling. With "coarse" block 0 is
    // filled if it has children; when all blocks are saved, no block is.
    for (py::handle child : block.attr("children")) fill = fill || !saved.count(child.cast<std::int64_t>());
    py::sequence volume = results("extract_block_volume")(flows, run.blocks, blk_i, speed,
                                                         "dtype"_a = run.vol_dtype, "fill_children"_a = fill);
    if (py::len(volume) != 5) throw py::value_error("A volume must give u, v, w, p and its origin.");
    const auto origin = volume[4].cast<std::array<std::int64_t, 3>>();
    // A later snapshot overwrites the entry, so the description keeps one origin per block for all
    // snapshots.
    run.vol_origins[blk_i] = {origin[0], origin[1], origin[2]};
    const std::string prefix = "vol_" + index + "_b" + std::to_string(blk_i);
    const char* names[] = {"_u.npy", "_v.npy", "_w.npy", "_p.npy"};
    for (std::size_t k = 0; k < 4; ++k) run.write(prefix + names[k], volume[k]);
    if (!warm.is_none()) {
      py::array u = py::module_::import("numpy").attr("asarray")(volume[0]);
      // Cuts the temperature to the cells the velocity volume covers: origin 4 and 32 cells along
      // an axis give the range 4 to 36.
      py::tuple part(3);
      for (py::ssize_t a = 0; a < 3; ++a)
        part[std::size_t(a)] = py::slice(py::ssize_t(origin[std::size_t(a)]),
                                          py::ssize_t(origin[std::size_t(a)]) + u.shape(a), 1);
      run.write(prefix + "_t.npy", warm[py::int_(blk_i)][part].attr("astype")(run.vol_dtype));
    }
  }
  // Sent after the last write, so a listener hears of a snapshot once all its entries have been
  // handed to the archive.
  emit("snapshot", py::dict("index"_a = snap_idx, "step"_a = done));
  return false;
}

// Turns number-like items into plain Python floats, so the JSON description holds no array
// scalars.
py::list floats(const py::object& values) {
  py::list out;
  for (py::handle v : values) out.append(py::float_(py::reinterpret_borrow<py::object>(v)));
  return out;
}

// Ranges (first, end) per axis as lists of two ints.
py::list pairs(const py::object& ranges) {
  py::list out;
  for (py::handle r : ranges) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(r);
    py::list two;
    two.append(py::int_(pair[0]));
    two.append(py::int_(pair[1]));
    out.append(two);
  }
  return out;
}

// After the run: the histories, then "meta.json".
void write_results(Run& run, const py::object& result, const py::object& base_dir) {
  py::module_ np = py::module_::import("numpy");
  py::object f32 = np.attr("float32"), f64 = np.attr("float64");
  py::object model = run.case_model;
  // These histories are optional: a key the solver did not return leaves no entry.
  for (const char* key : {"side_heat", "body_heat", "body_temperature"})
    if (result.contains(key)) run.write(std::string(key) + ".npy", np.attr("asarray")(result[key], "dtype"_a = f32));
  const std::int64_t steps = run.solver_case.attr("steps").cast<std::int64_t>();
  const double time_step = run.solver_case.attr("time_step").cast<double>();
  const bool frontal_mode = model.attr("reference_area_mode").cast<std::string>() == "frontal";
  py::sequence bodies = model.attr("bodies");
  if (result.contains("coefficients")) {
    run.write("time.npy", np.attr("asarray")(result["time"], "dtype"_a = f64));
    // np.array makes a copy, so the scaling in place below leaves the solver's result unchanged.
    py::array_t<float> coeffs = np.attr("array")(result["coefficients"], "dtype"_a = f32);
    if (frontal_mode) {
      // The unchecked accessor does no bounds checks, so the number of axes and the body count are
      // verified before it is used.
      if (coeffs.ndim() != 3 || coeffs.shape(1) != py::ssize_t(py::len(bodies)))
        throw py::value_error("The coefficients must be steps × bodies × 3.");
      auto c = coeffs.mutable_unchecked<3>();
      for (py::ssize_t i = 0; i < py::ssize_t(py::len(bodies)); ++i) {
        py::object body = bodies[py::size_t(i)];
        const double half = body.attr("diameter").cast<double>() / 2.0;
        const double disc = std::numbers::pi * half * half;
        const double frontal = body.attr("frontal_area")(base_dir).cast<double>();
        if (!(frontal > 0.0 && disc > 0.0)) continue;
        // The force stays the same while the area changes from disc to frontal. A diameter of 2
        // and a frontal area of 4 give π / 4, about 0.785.
        const float by = float(disc / frontal);
        for (py::ssize_t s = 0; s < c.shape(0); ++s)
          for (py::ssize_t a = 0; a < c.shape(2); ++a) c(s, i, a) *= by;
      }
    }
    run.write("coefficients.npy", coeffs);
    for (const char* key : {"displacement", "velocity", "spin", "orientation"})
      if (result.contains(key)) run.write(std::string(key) + ".npy", np.attr("asarray")(result[key], "dtype"_a = f32));
  } else {
    // Without coefficients the times are built from the step count: 3 steps of 0.5 give 0.5, 1.0
    // and 1.5.
    run.write("time.npy", np.attr("arange")(1, steps + 1, "dtype"_a = f64).attr("__mul__")(time_step));
  }

  py::sequence fluid = model.attr("fluid_properties")();
  const double length_scale = model.attr("length_scale").cast<double>();
  py::list body_objects;
  for (std::size_t i = 0; i < py::len(bodies); ++i) {
    py::object body = bodies[i];
    const double frontal = body.attr("frontal_area")(base_dir).cast<double>();
    const double half = body.attr("diameter").cast<double>() / 2.0;
    const double disc = std::numbers::pi * half * half;
    // The area the stored coefficients refer to: a body without a positive frontal area keeps the disc's.
    const double ref_area = frontal_mode && frontal > 0.0 && disc > 0.0 ? frontal : disc;
    py::dict o;
    // Display names count from 1, while the archive's body entries count from 0.
    o["name"] = body.attr("display_name")(i + 1);
    o["shape"] = body.attr("shape");
    for (const char* key : {"diameter", "size_y", "size_z", "corner_radius"}) o[key] = py::float_(body.attr(key));
    o["center"] = floats(py::make_tuple(body.attr("center_x"), body.attr("center_y"), body.attr("center_z")));
    o["frontal_area"] = frontal;
    // An area takes the length scale twice: 2 square units at a scale of 0.001 are 2e-6 m².
    o["ref_area_m2"] = ref_area * length_scale * length_scale;
    o["motion"] = body.attr("motion");
    // Surface area is stored over the reference length squared, unlike frontal_area, which stays
    // in case units.
    o["surface_area"] = py::float_(py::sequence(body.attr("extent_of")(base_dir))[1]).cast<double>() /
                        (run.ref * run.ref);
    body_objects.append(o);
  }

  py::list block_objects;
  for (std::size_t k = 0; k < py::len(run.blocks); ++k) {
    py::object block = run.blocks[k];
    py::dict o;
    o["level"] = py::int_(block.attr("level"));
    py::list grid;
    for (py::handle n : block.attr("grid")) grid.append(py::int_(py::reinterpret_borrow<py::object>(n)));
    o["grid"] = grid;
    o["resolution"] = py::float_(block.attr("resolution"));
    o["shift"] = floats(block.attr("shift"));
    o["region"] = pairs(block.attr("region"));
    o["covered"] = pairs(block.attr("covered"));
    o["parent"] = block.attr("parent").is_none() ? py::object(py::none()) : py::object(py::int_(block.attr("parent")));
    py::list children;
    for (py::handle c : block.attr("children")) children.append(py::int_(py::reinterpret_borrow<py::object>(c)));
    o["children"] = children;
    // A block whose volume was saved reports the origin seen by the observer; the others report
    // the first cell of their region on each axis.
    const auto saved = run.vol_origins.find(std::int64_t(k));
    if (saved != run.vol_origins.end()) {
      o["vol_origin"] = py::cast(saved->second);
    } else {
      py::list first;
      for (py::handle r : pairs(block.attr("region"))) first.append(py::reinterpret_borrow<py::list>(r)[0]);
      o["vol_origin"] = first;
    }
    block_objects.append(o);
  }

  // Stays None for a case without heat, so the key is present in the description either way.
  py::object heat = py::none();
  if (py::bool_(model.attr("heat"))) {
    py::dict h;
    h["start"] = py::float_(model.attr("start_temperature"));
    // A case that is not physical gets scale 1, which leaves its temperatures as they are.
    h["scale"] = py::bool_(model.attr("physical")) ? py::float_(model.attr("temperature_scale")()) : py::float_(1.0);
    h["conductivity"] = py::float_(model.attr("material")(model.attr("fluid")).attr("conductivity"));
    h["prandtl"] = py::float_(run.solver_case.attr("prandtl"));
    h["rayleigh"] = py::bool_(model.attr("buoyancy")) ? py::float_(run.solver_case.attr("rayleigh")) : py::float_(0.0);
    // Both lists follow the order of the model's sides, so equal positions describe the same side.
    py::list heating, walls;
    for (py::handle side : model.attr("sides")) {
      heating.append(side.attr("heating"));
      const std::string kind = side.attr("kind").cast<std::string>();
      walls.append(py::bool_(kind == "wall" || kind == "slip"));
    }
    h["sides"] = heating;
    h["walls"] = walls;
    heat = h;
  }

  py::dict meta;
  meta["dimension"] = "3d";
  meta["heat"] = heat;
  meta["version"] = 1;
  meta["physical"] = model.attr("physical");
  meta["length_unit"] = model.attr("length_unit");
  meta["reference_length"] = run.ref;
  meta["reference_length_m"] = py::float_(model.attr("reference_length_m"));
  meta["inlet_velocity"] = py::float_(model.attr("inlet_velocity"));
  meta["fluid_density"] = py::float_(fluid[0]);
  meta["size"] = floats(model.attr("size"));
  meta["steps"] = steps;
  meta["time_step"] = time_step;
  // These are the steps the observer really saved, not the plan, so position k matches snapshot
  // number k in entry names.
  meta["snapshot_steps"] = py::cast(run.saved_snap_steps);
  meta["blocks"] = block_objects;
  meta["bodies"] = body_objects;
  meta["slices"] = run.slices_meta;
  meta["has_surface"] = py::bool_(model.attr("save_surface")) && py::len(bodies) > 0;
  meta["volume_blocks"] = py::cast(run.volume_blocks);
  meta["case"] = model.attr("to_dict")();
  // Written last, because it depends on the origins and steps collected during the run.
  results("write_json_entry")(run.archive, "meta.json", meta);
}

// The advice for a run that ran out of memory, with the case's need; empty (the error's own text is kept) before
// the case model is loaded or when its need cannot be worked out.
std::string out_of_memory_message(const py::object& model) {
  if (model.is_none()) return "";
  double need = 0.0;
  // This runs while another error is being reported, so a failure to work out the need gives an
  // empty text instead of hiding that error.
  try {
    need = model.attr("memory")().cast<double>() / GIGABYTE;
  } catch (py::error_already_set&) {
    return "";
  } catch (const py::cast_error&) {
    return "";
  }
  return "The GPU ran out of memory. This 3D case needs about " + format(".1f", py::float_(need)) +
         " GB. Lower the resolution, add refinement levels, or use a smaller domain.";
}

}  // namespace

void solve_case_model(const py::object& case_model, const py::object& output_path) {
  py::object drovane = py::module_::import("workbench_app.solvers.drovane");
  py::object output = attr("pathlib", "Path")(output_path);
  // Validation comes before the geometry is built, so an invalid case fails before the costly
  // work.
  case_model.attr("validate")();
  emit("log", py::dict("message"_a = "Building 3D geometry and signed-distance fields on GPU\u2026"));
  // The observer is handed to Python, which may keep it longer than this call lasts; shared
  // ownership keeps the run's data alive with it.
  auto run = std::make_shared<Run>();
  run->case_model = case_model;
  run->solver_case = case_model.attr("to_solver_case")("build_solids"_a = true);
  run->blocks = py::list(run->solver_case.attr("blocks"));
  run->ref = case_model.attr("reference_length").cast<double>();
  py::object base_dir = case_model.attr("_base_dir")();

  const std::int64_t steps = run->solver_case.attr("steps").cast<std::int64_t>();
  std::vector<std::int64_t> snap_steps;
  try {
    snap_steps = snapshot_steps(steps, py::int_(case_model.attr("field_snapshots")).cast<std::int64_t>());
  } catch (const std::invalid_argument& error) {
    // Becomes a Python ValueError with the same text.
    throw py::value_error(error.what());
  }
  run->snap_set = std::set<std::int64_t>(snap_steps.begin(), snap_steps.end());
  run->slices_meta = slice_records(case_model);
  std::vector<std::int64_t> levels;
  for (py::handle block : run->blocks) levels.push_back(block.attr("level").cast<std::int64_t>());
  run->volume_blocks = volume_blocks(py::str(case_model.attr("save_volume")).cast<std::string>(), levels);
  // Any precision other than "float16" is saved as float32.
  const bool half = py::str("float16").equal(case_model.attr("volume_precision"));
  run->vol_dtype = py::module_::import("numpy").attr(half ? "float16" : "float32");
  // The meshes are built once, in the order of the bodies, so a body's number is its index;
  // snapshots move copies of them.
  for (py::handle body : case_model.attr("bodies"))
    run->body_meshes.push_back(body_surface_mesh(py::reinterpret_borrow<py::object>(body), base_dir));
  // Turns the blocks' body lists round into a lookup by body. If two blocks name the same body,
  // the later one wins.
  for (std::size_t k = 0; k < py::len(run->blocks); ++k)
    for (py::handle n : run->blocks[k].attr("numbers")) run->body_home_block[n.cast<std::int64_t>()] = std::int64_t(k);

  worker::staged_archive(output, "results3d.npz", [&](const py::object& archive) {
    run->archive = archive;
    // The stored meshes are the unmoved ones in case units, and their faces serve all snapshots
    // because motion changes positions only.
    for (std::size_t i = 0; i < run->body_meshes.size(); ++i) {
      run->write("body_" + std::to_string(i) + "_vertices.npy", run->body_meshes[i][0]);
      run->write("body_" + std::to_string(i) + "_faces.npy", run->body_meshes[i][1]);
    }
    // The temperature argument defaults to None, so the solver can leave it out for a run without
    // heat.
    py::cpp_function observer(
        [run](const py::object& done, const py::object& flows, const py::object& chunk_output,
              const py::object& temperature) { return on_flows(*run, done, flows, chunk_output, temperature); },
        "done"_a, "flows"_a, "chunk_output"_a, "temperature"_a = py::none());
    py::cpp_function on_device([](const py::object& device) {
      // A GPU names its model in device_kind; the common services' processor device has its name only.
      py::object name = py::hasattr(device, "device_kind") ? device.attr("device_kind") : device.attr("name");
      emit("device", py::dict("name"_a = name, "memory"_a = worker::common("device_memory")(device)));
    });
    py::object result = drovane.attr("solve")(run->solver_case, "observe_flows"_a = observer,
                                              "stops_at"_a = py::cast(snap_steps), "on_device"_a = on_device);
    // Must follow the solve call, since it reads the snapshot steps and volume origins gathered by
    // the observer.
    write_results(*run, result, base_dir);
    // Drops the reference to the archive, because a surviving observer would otherwise hold on to
    // it through the run.
    run->archive = py::none();
  });
  // Placed after the staging call, so an exception from the run or the writing skips it.
  emit("complete");
}

void main(const py::object& args) {
  worker::run_worker(
      "python3 -m workbench_app.solvers ostrine", "Ylvara 3D GPU worker", args,
      [](const py::object& case_file, const py::object& output, py::object& model) {
        // Assigned through the reference before solving starts, so the loaded model is still at
        // hand for the memory message if the run fails.
        model = attr("workbench_app.core.case3d", "Case3DModel").attr("load")(case_file);
        // Looks the function up on the Python module instead of calling it directly, so a
        // replacement set on the module is used.
        py::module_::import("workbench_app.solvers.ostrine").attr("solve_case_model")(model, output);
      },
      out_of_memory_message);
}

}  // namespace ylvara::ostrine
