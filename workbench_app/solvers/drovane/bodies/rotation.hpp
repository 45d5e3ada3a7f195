// Rotation matrices of unit quaternions (w, x, y, z).
#pragma once

namespace drovane {

// The matrix R[row * 3 + column] that takes a vector in body axes to the fixed axes.
// A quaternion that is not of unit length gives a matrix that is not a rotation; nothing is checked.
template <class Real>
inline void rotation(const Real* q, Real* r) {
  const Real w = q[0], x = q[1], y = q[2], z = q[3];
  const Real one = 1, two = 2;
  r[0] = one - two * (y * y + z * z);
  r[1] = two * (x * y - w * z);
  r[2] = two * (x * z + w * y);
  r[3] = two * (x * y + w * z);
  r[4] = one - two * (x * x + z * z);
  r[5] = two * (y * z - w * x);
  r[6] = two * (x * z - w * y);
  r[7] = two * (y * z + w * x);
  r[8] = one - two * (x * x + y * y);
}

}  // namespace drovane
