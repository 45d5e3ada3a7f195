// What a 3D run saves, fixed before it starts: the snapshot steps and the blocks whose volumes are saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ylvara::ostrine {

// The steps after which snapshots are taken: `wanted` (at least 1, at most `steps`) evenly spaced values
// steps/n … steps, each rounded to the nearest step (halves to the even one) and at least 1, without repeats,
// ascending, the last one `steps`. `steps` must be at least 1 (std::invalid_argument otherwise).
std::vector<std::int64_t> snapshot_steps(std::int64_t steps, std::int64_t wanted);

// The block numbers whose volumes are saved, given each block's level: "none" no block, "coarse" block 0,
// "finest" the blocks of the deepest level, any other choice every block.
std::vector<std::int64_t> volume_blocks(const std::string& choice, const std::vector<std::int64_t>& levels);

}  // namespace ylvara::ostrine
