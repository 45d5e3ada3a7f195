#include "windows.hpp"

namespace drovane {

// The step runs in float or double; both kernels are built once here.
template void surface_distance<float>(const GroupView<float>&, const Offsets<float>&, const float*,
                                      const std::int64_t[4], float*);
template void surface_distance<double>(const GroupView<double>&, const Offsets<double>&, const double*,
                                       const std::int64_t[4], double*);
template void around<float>(const GroupView<float>&, const float*, const float*, const std::int64_t[3],
                            std::int32_t*, float* const[3], float*);
template void around<double>(const GroupView<double>&, const double*, const double*, const std::int64_t[3],
                             std::int32_t*, double* const[3], double*);

}  // namespace drovane
