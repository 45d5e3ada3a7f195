// Stand-in for the runtime library, for tests: Py_Main writes what it was handed (the argument vector and the
// process's environment, as the system and as the C runtime hold it) as JSON to the file named by
// YLVARA_STANDIN_REPORT, and returns the status in YLVARA_STANDIN_STATUS (0 when unset).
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

// "NAME=value" entries as a JSON object; entries without a name (the drive entries "=C:=...") are left out.
template <typename Next>
std::string environment_object(Next next) {
  std::string out = "{";
  for (const wchar_t* entry = next(); entry != nullptr; entry = next()) {
    const wchar_t* equals = std::wcschr(entry, L'=');
    if (equals == nullptr || equals == entry) continue;
    std::wstring name(entry, equals);
    if (out.size() > 1) out += ", ";
    out += json_string(name.c_str()) + ": " + json_string(equals + 1);
  }
  return out + "}";
}

}  // namespace

extern "C" __declspec(dllexport) int Py_Main(int argc, wchar_t** argv) {
  std::string report = "{\"argc\": " + std::to_string(argc) + ", \"argv\": [";
  for (int i = 0; i < argc; ++i) report += (i ? ", " : "") + json_string(argv[i]);
  report += std::string("], \"terminated\": ") + (argv[argc] == nullptr ? "true" : "false");

  wchar_t* block = GetEnvironmentStringsW();
  const wchar_t* cursor = block;
  report += ", \"process\": " + environment_object([&]() -> const wchar_t* {
    if (*cursor == L'\0') return nullptr;
    const wchar_t* entry = cursor;
    cursor += std::wcslen(cursor) + 1;
    return entry;
  });
  FreeEnvironmentStringsW(block);
  wchar_t** crt = _wenviron;
  report += ", \"crt\": " + environment_object([&]() -> const wchar_t* { return crt && *crt ? *crt++ : nullptr; });
  report += "}\n";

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
