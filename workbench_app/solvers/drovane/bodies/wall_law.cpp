/*
 * Tabulates the inverted law of the wall and prepares the geometric inputs of the wall model:
 * probe weights and a smoothness measure. The table is sampled by velocity, where the formula is
 * explicit, and then resampled evenly in ln Re_y so that a lookup needs no search. Smoothness
 * builds unit normals near the surface, averages them through the box mean and reads the turning
 * angle from the length of the average. Apart from the table, which is kept after its first use,
 * the functions hold no state between calls.
 */
#include "drovane/bodies/wall_law.hpp"

#include <algorithm>
#include <numbers>

#include "drovane/model/lattice.hpp"

namespace drovane::bodies {

namespace {

// n values from a to b, both ends included, as arange(n) · step + a with the last set to b.
std::vector<double> evenly(double a, double b, std::int64_t n) {
  // Needs n of at least 2, since the step divides by n − 1. The last value is set outright because
  // the accumulated product may miss b by a rounding error.
  std::vector<double> out(static_cast<std::size_t>(n));
  const double step = (b - a) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<double>(i) * step + a;
  out.back() = b;
  return out;
}

// Linear interpolation at x in increasing samples (xs, ys), end values beyond them.
double interpolated(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
  if (x <= xs.front()) return ys.front();
  if (x >= xs.back()) return ys.back();
  // The two returns above leave x strictly inside the samples, so j and j + 1 are both valid. The
  // samples must increase strictly, or the slope would divide by zero.
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin()) - 1;
  const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
  return slope * (x - xs[j]) + ys[j];
}

WallLaw build_wall_law() {
  const double kappa = 0.41, constant = 5.2;
  const std::int64_t samples = 8000, count = 2048;
  // u⁺ in geometric progression from 0.001 to 60, y⁺ from Spalding's formula, ln(u⁺ y⁺) = ln Re_y.
  std::vector<double> exponent = evenly(std::log10(0.001), std::log10(60.0), samples), reynolds(samples),
                      place(samples);
  for (std::int64_t i = 0; i < samples; ++i) {
    const std::size_t s = static_cast<std::size_t>(i);
    // The end values are written directly because a power of a rounded logarithm need not return
    // them exactly. At u⁺ = 60 the product u⁺ y⁺ is about 3.4e11, above the table's upper end of
    // 1e10, so resampling stays inside the samples.
    const double u = i == 0 ? 0.001 : (i == samples - 1 ? 60.0 : std::pow(10.0, exponent[s]));
    const double k = kappa * u;
    const double y = u + std::exp(-kappa * constant) * (std::exp(k) - 1.0 - k - k * k / 2.0 - k * k * k / 6.0);
    reynolds[s] = std::log(u * y);
    place[s] = std::log(y);
  }
  const std::vector<double> at = evenly(std::log(1e-4), std::log(1e10), count);
  WallLaw law;
  law.start = at[0];
  law.interval = at[1] - at[0];
  law.entries.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < at.size(); ++i) law.entries[i] = interpolated(at[i], reynolds, place);
  return law;
}

}  // namespace

const WallLaw& wall_law() {
  // The initialiser of a local static runs once even if several threads arrive together, and the
  // returned reference stays valid for the rest of the run.
  static const WallLaw law = build_wall_law();
  return law;
}

void weights_at(const double* points, std::int64_t count, const std::int64_t grid[3], std::int64_t* indices,
                double* shares) {
  for (std::int64_t n = 0; n < count; ++n) {
    std::int64_t first[3];
    double part[3];
    for (int a = 0; a < 3; ++a) {
      // Stopping short of the last node keeps the upper corner in the grid: with 56 nodes a point
      // at 70 is held at 54.999, giving node 54, its neighbour 55 and a part of 0.999.
      const double top = static_cast<double>(grid[a]) - 1.001;
      const double p = points[a * count + n];
      // A NaN has to be caught before the cast to an integer, which is undefined for it. The index
      // stays valid and the NaN travels on through the shares.
      if (p != p) {
        first[a] = 0, part[a] = p;
        continue;
      }
      const double clamped = p < 0.0 ? 0.0 : (p > top ? top : p);
      first[a] = static_cast<std::int64_t>(std::floor(clamped));
      part[a] = clamped - static_cast<double>(first[a]);
    }
    for (int r = 0; r < 8; ++r) {
      const int o[3] = {r >> 2 & 1, r >> 1 & 1, r & 1};
      indices[r * count + n] = ((first[0] + o[0]) * grid[1] + first[1] + o[1]) * grid[2] + first[2] + o[2];
      double share = 1.0;
      for (int a = 0; a < 3; ++a) share *= o[a] ? part[a] : 1.0 - part[a];
      shares[r * count + n] = share;
    }
  }
}

void box_mean(const double* in, const std::int64_t shape[3], double* out) {
  constexpr std::int64_t SIZE = 5, BEFORE = SIZE / 2, AFTER = SIZE - BEFORE - 1;
  const std::int64_t total = shape[0] * shape[1] * shape[2];
  std::vector<double> now(in, in + total), line;
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t length = shape[axis];
    std::int64_t stride = 1;
    for (int a = axis + 1; a < 3; ++a) stride *= shape[a];
    // The line mirrored about its ends, the end value repeated: d c b a | a b c d | d c b a.
    auto mirrored = [length](std::int64_t i) {
      // The double remainder brings negative indices into the period as well. With length 4, −1
      // becomes 7 and then 0, while 4 becomes 3. Axes shorter than the box also work.
      const std::int64_t period = 2 * length;
      std::int64_t m = ((i % period) + period) % period;
      return m < length ? m : period - 1 - m;
    };
    line.assign(static_cast<std::size_t>(length + BEFORE + AFTER), 0.0);
    std::vector<double> next(static_cast<std::size_t>(total));
    for (std::int64_t start = 0; start < total; ++start) {
      if ((start / stride) % length != 0) continue;  // the first node of each line along the axis
      for (std::int64_t i = -BEFORE; i < length + AFTER; ++i)
        line[static_cast<std::size_t>(i + BEFORE)] = now[static_cast<std::size_t>(start + mirrored(i) * stride)];
      double sum = 0.0;
      for (std::int64_t i = 0; i < SIZE; ++i) sum += line[static_cast<std::size_t>(i)];
      double mean = sum / static_cast<double>(SIZE);
      next[static_cast<std::size_t>(start)] = mean;
      for (std::int64_t i = 1; i < length; ++i) {
        // Moving one node on adds the value entering the box and drops the one leaving it, so the
        // cost per node does not depend on the box size.
        mean += (line[static_cast<std::size_t>(i + SIZE - 1)] - line[static_cast<std::size_t>(i - 1)]) /
                static_cast<double>(SIZE);
        next[static_cast<std::size_t>(start + i * stride)] = mean;
      }
    }
    now.swap(next);
  }
  std::copy(now.begin(), now.end(), out);
}

void smoothness(const double* away, const double* slope, const std::int64_t shape[3], double* out) {
  const std::int64_t total = shape[0] * shape[1] * shape[2];
  std::vector<double> near(static_cast<std::size_t>(total)), normal[3], mean[3], share(static_cast<std::size_t>(total));
  for (int a = 0; a < 3; ++a) normal[a].resize(static_cast<std::size_t>(total)), mean[a].resize(normal[a].size());
  for (std::int64_t n = 0; n < total; ++n) {
    const double g[3] = {slope[n], slope[total + n], slope[2 * total + n]};
    const double steep = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    const std::size_t s = static_cast<std::size_t>(n);
    near[s] = std::fabs(away[n]) < 1.5 && steep > 0.3 ? 1.0 : 0.0;
    // For near nodes this gives a unit normal; for the others the floor prevents a division by
    // zero and the result is zero.
    for (int a = 0; a < 3; ++a) normal[a][s] = near[s] * g[a] / std::max(steep, 0.3);
  }
  for (int a = 0; a < 3; ++a) box_mean(normal[a].data(), shape, mean[a].data());
  box_mean(near.data(), shape, share.data());
  // Two unit normals at an angle θ average to a vector of length cos(θ/2).
  const double low = std::cos(SHARP[0] / 2.0 * (std::numbers::pi / 180.0));
  const double high = std::cos(SHARP[1] / 2.0 * (std::numbers::pi / 180.0));
  for (std::int64_t n = 0; n < total; ++n) {
    const std::size_t s = static_cast<std::size_t>(n);
    // Dividing by the share of near nodes undoes the zeros that far nodes put into the mean.
    // Without any near node the length is 0 and the result 0.
    const double length = std::sqrt(mean[0][s] * mean[0][s] + mean[1][s] * mean[1][s] + mean[2][s] * mean[2][s]) /
                          std::max(share[s], 1e-06);
    // With the header's angles of 55° and 35°, low is about 0.887 and high about 0.954, so a
    // length of 0.92 gives roughly 0.49.
    const double w = (length - low) / (high - low);
    out[n] = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
  }
}

}  // namespace drovane::bodies
