/*
 * Tells whether the launcher should leave at once, builds the paths it needs and lays out the
 * runtime's argument vector, all in storage the caller owns. Every path builder only passes its
 * parts to join, so the length check there bounds them all. A path is built from the folder that
 * cut_to_folder leaves, and the library path needs the runtime folder first.
 */
#include "startup.hpp"

#include <cwchar>

namespace ylvara::launcher {

bool is_early_exit(int argc, const wchar_t* const* argv) {
  // The comparison stops at a terminating zero, so an argument shorter than the prefix is unequal
  // and is not read past its end.
  return argc >= 2 && std::wcsncmp(argv[1], EARLY_EXIT_PREFIX.data(), EARLY_EXIT_PREFIX.size()) == 0;
}

bool join(wchar_t* out, std::size_t capacity, std::initializer_list<std::wstring_view> parts) {
  std::size_t length = 0;
  for (std::wstring_view part : parts) length += part.size();
  if (capacity == 0) return false;
  out[0] = L'\0';
  // Equality is refused too, because the terminating zero needs a place: capacity 6 takes five
  // characters, not six.
  if (length >= capacity) return false;
  wchar_t* end = out;
  for (std::wstring_view part : parts) end = std::wmemcpy(end, part.data(), part.size()) + part.size();
  *end = L'\0';
  return true;
}

bool cut_to_folder(wchar_t* path) {
  wchar_t* cut = std::wcsrchr(path, L'\\');
  if (cut == nullptr) return false;
  *cut = L'\0';
  return true;
}

bool runtime_folder(wchar_t* out, std::size_t capacity, std::wstring_view folder) {
  return join(out, capacity, {folder, L"\\runtime"});
}

bool library_path(wchar_t* out, std::size_t capacity, std::wstring_view runtime) {
  return join(out, capacity, {runtime, L"\\python313.dll"});
}

bool script_path(wchar_t* out, std::size_t capacity, std::wstring_view folder, bool compiled) {
  return join(out, capacity, {folder, compiled ? L"\\app\\workbench.pyc" : L"\\app\\workbench.py"});
}

bool path_value(wchar_t* out, std::size_t capacity, std::wstring_view system_folder) {
  return join(out, capacity, {system_folder, L";", system_folder, L"\\WindowsPowerShell\\v1.0"});
}

// The fill needs 7 of 8 slots for argc 0 and 8 of 11 for argc 3, so a null entry remains after the
// last argument.
int runtime_slots(int argc) { return (argc > 0 ? argc : 0) + EXTRA_SLOTS; }

int fill_runtime_arguments(const wchar_t** slots, int argc, const wchar_t* const* argv, const wchar_t* script) {
  int count = 0;
  // A process can be started with an empty command line; the runtime still needs a program name.
  slots[count++] = argc >= 1 ? argv[0] : L"";
  for (const wchar_t* option : RUNTIME_OPTIONS) slots[count++] = option;
  if (argc <= 1) {
    slots[count++] = script;
  } else {
    for (int i = 1; i < argc; ++i) slots[count++] = argv[i];
  }
  return count;
}

}  // namespace ylvara::launcher
