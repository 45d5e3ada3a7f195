// The start-up program's decisions that need no Windows call: the early-exit test, the installation's paths,
// the variables it removes and the argument vector it hands to the runtime. Paths are Windows paths in
// wide characters; every function writes into caller-owned fixed buffers and never past their capacity.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace ylvara::launcher {

// Capacity, in wide characters with the terminating zero, of the path buffers and of the system folder.
inline constexpr std::size_t PATH_CAPACITY = 0x8000;
inline constexpr std::size_t SYSTEM_FOLDER_CAPACITY = 260;

inline constexpr std::wstring_view EARLY_EXIT_PREFIX = L"--tesvapp-";

// Variables of GPU toolkits and tools installed elsewhere, removed in this order before the runtime starts.
inline constexpr std::array<const wchar_t*, 6> ISOLATED_VARIABLES = {
    L"CUDA_PATH", L"CUDA_ROOT", L"CUDA_HOME", L"CUDNN_PATH", L"CUDNN_HOME", L"XLA_FLAGS"};

// The runtime's fixed options, right after the program name.
inline constexpr std::array<const wchar_t*, 5> RUNTIME_OPTIONS = {L"-E", L"-s", L"-B", L"-X", L"utf8"};

// Slots of the runtime's argument vector beyond the launcher's own argument count; the unused ones stay null.
inline constexpr int EXTRA_SLOTS = 8;

inline constexpr const wchar_t* MISSING_FILES_TEXT = L"Some files of Ylvara are missing. Install it again.";
inline constexpr const wchar_t* MISSING_FILES_TITLE = L"Ylvara";

// True when the first argument (after the program name) begins with the early-exit prefix, case-sensitively.
bool is_early_exit(int argc, const wchar_t* const* argv);

// Writes the concatenation of the parts and a terminating zero into out when all of it fits in capacity
// characters; otherwise leaves out empty and returns false.
bool join(wchar_t* out, std::size_t capacity, std::initializer_list<std::wstring_view> parts);

// Cuts a zero-terminated module path at its last backslash, leaving its folder. False when it has none.
bool cut_to_folder(wchar_t* path);

// The installation's paths below the launcher's own folder.
bool runtime_folder(wchar_t* out, std::size_t capacity, std::wstring_view folder);
bool library_path(wchar_t* out, std::size_t capacity, std::wstring_view runtime);
bool script_path(wchar_t* out, std::size_t capacity, std::wstring_view folder, bool compiled);

// The new PATH: the system folder and its WindowsPowerShell\v1.0 folder.
bool path_value(wchar_t* out, std::size_t capacity, std::wstring_view system_folder);

// Number of slots to allocate for the runtime's argument vector of a launcher started with argc entries.
int runtime_slots(int argc);

// Fills slots (runtime_slots(argc) entries, zero-filled) with the runtime's arguments: the program name, the
// fixed options, then the script when no argument was given, else the arguments unchanged. The entries point
// at the given strings; nothing is copied. Returns the count to hand on.
int fill_runtime_arguments(const wchar_t** slots, int argc, const wchar_t* const* argv, const wchar_t* script);

}  // namespace ylvara::launcher
