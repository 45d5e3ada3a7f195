// Stand-in for the runtime library, for tests: Py_Main writes what it was handed (the argument vector and the
// process environment) as JSON to the file named by YLVARA_STANDIN_REPORT, and returns the status in
// YLVARA_STANDIN_STATUS (0 when unset).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string json_string(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The process environment as a JSON object; entries without a name (the drive entries "=C:=...") are left out.
std::string environment_object() {
  std::string out = "{";
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const wchar_t* equals = std::wcschr(entry, L'=');
    if (equals == nullptr || equals == entry) continue;
    std::wstring name(entry, equals);
    if (out.size() > 1) out += ", ";
    out += json_string(name.c_str()) + ": " + json_string(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  return out + "}";
}

}  // namespace

extern "C" __declspec(dllexport) int Py_Main(int argc, wchar_t** argv) {
  std::string report = "{\"argc\": " + std::to_string(argc) + ", \"argv\": [";
  for (int i = 0; i < argc; ++i) report += (i ? ", " : "") + json_string(argv[i]);
  report += std::string("], \"terminated\": ") + (argv[argc] == nullptr ? "true" : "false");
  report += ", \"environment\": " + environment_object() + "}\n";

  const wchar_t* target = _wgetenv(L"YLVARA_STANDIN_REPORT");
  if (target != nullptr) {
    if (FILE* file = _wfopen(target, L"wb")) {
      std::fwrite(report.data(), 1, report.size(), file);
      std::fclose(file);
    }
  }
  const wchar_t* status = _wgetenv(L"YLVARA_STANDIN_STATUS");
  return status != nullptr ? static_cast<int>(std::wcstol(status, nullptr, 10)) : 0;
}
