// The start-up program: prepares the process and hands its command line to the runtime library's Py_Main.
#include <windows.h>

#include <cstdlib>

#include "startup.hpp"

namespace {

using namespace ylvara::launcher;
using PyMain = int (*)(int, wchar_t**);

// Working storage lives until the process ends: the runtime keeps pointers into the argument vector.
wchar_t own[PATH_CAPACITY];
wchar_t runtime[PATH_CAPACITY];
wchar_t library[PATH_CAPACITY];
wchar_t script[PATH_CAPACITY];
wchar_t system_folder[SYSTEM_FOLDER_CAPACITY];
wchar_t new_path[PATH_CAPACITY];

int missing_files() {
  MessageBoxW(nullptr, MISSING_FILES_TEXT, MISSING_FILES_TITLE, MB_ICONERROR);
  return 1;
}

// The module path, or false when it was cut short by the buffer.
bool module_path(wchar_t* out, DWORD capacity) {
  DWORD length = GetModuleFileNameW(nullptr, out, capacity);
  return length > 0 && length < capacity;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const int argc = __argc;
  wchar_t** const argv = __wargv;
  if (is_early_exit(argc, argv)) return 0;

  // A path that does not fit its buffer would name the wrong files: report it as missing files.
  if (!module_path(own, PATH_CAPACITY) || !cut_to_folder(own) ||
      !runtime_folder(runtime, PATH_CAPACITY, own) || !library_path(library, PATH_CAPACITY, runtime) ||
      !script_path(script, PATH_CAPACITY, own, true))
    return missing_files();
  if (GetFileAttributesW(script) == INVALID_FILE_ATTRIBUTES && !script_path(script, PATH_CAPACITY, own, false))
    return missing_files();

  for (const wchar_t* name : ISOLATED_VARIABLES) _wputenv_s(name, L"");
  UINT length = GetSystemDirectoryW(system_folder, SYSTEM_FOLDER_CAPACITY);
  if (length == 0 || length >= SYSTEM_FOLDER_CAPACITY || !path_value(new_path, PATH_CAPACITY, system_folder))
    return missing_files();
  _wputenv_s(L"PATH", new_path);

  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  AddDllDirectory(runtime);
  HMODULE python = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (python == nullptr) return missing_files();
  auto py_main = reinterpret_cast<PyMain>(reinterpret_cast<void (*)()>(GetProcAddress(python, "Py_Main")));
  if (py_main == nullptr) return missing_files();

  auto slots = static_cast<const wchar_t**>(std::calloc(runtime_slots(argc), sizeof(wchar_t*)));
  if (slots == nullptr) return missing_files();
  int count = fill_runtime_arguments(slots, argc, argv, script);
  return py_main(count, const_cast<wchar_t**>(slots));
}
