/*
 * Checks the launcher's decisions on plain strings and buffers, with no Windows call. Command
 * lines are built by command in the shape the C runtime gives them, and tables of cases run them
 * through the early-exit test and the argument fill. The path tests follow the launcher's own
 * order, from module path to folder, runtime folder and library, and then repeat it at the very
 * edge of the capacity.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ylvara::launcher;

// The vector holds only pointers; the string literals passed in live as long as the program, so
// they stay valid after the return.
std::vector<const wchar_t*> command(std::initializer_list<const wchar_t*> entries) {
  std::vector<const wchar_t*> argv(entries);
  argv.push_back(nullptr);  // the C runtime ends the vector with a null entry
  return argv;
}

TEST(Launcher, EarlyExitOnlyOnThePrefixOfTheFirstArgument) {
  struct Case {
    std::vector<const wchar_t*> argv;
    bool early;
  };
  const std::vector<Case> cases = {
      {command({L"launcher"}), false},
      {command({L"launcher", L"--tesvapp-"}), true},
      {command({L"launcher", L"--tesvapp-x", L"b"}), true},
      {command({L"launcher", L"--tesvapp"}), false},
      {command({L"launcher", L"--TESVAPP-"}), false},
      {command({L"launcher", L"-tesvapp-"}), false},
      {command({L"launcher", L"a", L"--tesvapp-"}), false},
      {command({L"launcher", L""}), false},
      {command({}), false},
  };
  for (const Case& c : cases) {
    // The closing null entry is not counted, so the empty command line gives argc 0 and its
    // argv[0] is null.
    int argc = static_cast<int>(c.argv.size()) - 1;
    EXPECT_EQ(is_early_exit(argc, c.argv.data()), c.early) << "argument count " << argc;
  }
}

TEST(Launcher, JoinWritesOnlyWhatFits) {
  // The buffer starts full of x, so the empty string expected after a refusal must have been
  // written by join.
  wchar_t out[6] = L"xxxxx";
  // Five characters and the zero fill the six places exactly; one character more, below, is
  // refused.
  EXPECT_TRUE(join(out, 6, {L"ab", L"cde"}));
  EXPECT_EQ(std::wstring(out), L"abcde");
  EXPECT_FALSE(join(out, 6, {L"ab", L"cdef"}));
  EXPECT_EQ(out[0], L'\0');
  // With capacity 0 there is no place even for the zero, so join must return false before it
  // writes.
  EXPECT_FALSE(join(out, 0, {L""}));
}

TEST(Launcher, InstallationPaths) {
  wchar_t own[PATH_CAPACITY] = L"C:\\Program Files\\Ylvara\\launcher.exe";
  // The path is cut in place, so from here on own holds the folder that the builders below start
  // from.
  ASSERT_TRUE(cut_to_folder(own));
  EXPECT_EQ(std::wstring(own), L"C:\\Program Files\\Ylvara");

  wchar_t runtime[PATH_CAPACITY], library[PATH_CAPACITY], script[PATH_CAPACITY], path[PATH_CAPACITY];
  ASSERT_TRUE(runtime_folder(runtime, PATH_CAPACITY, own));
  EXPECT_EQ(std::wstring(runtime), L"C:\\Program Files\\Ylvara\\runtime");
  ASSERT_TRUE(library_path(library, PATH_CAPACITY, runtime));
  EXPECT_EQ(std::wstring(library), L"C:\\Program Files\\Ylvara\\runtime\\python313.dll");
  ASSERT_TRUE(script_path(script, PATH_CAPACITY, own, true));
  EXPECT_EQ(std::wstring(script), L"C:\\Program Files\\Ylvara\\app\\workbench.pyc");
  ASSERT_TRUE(script_path(script, PATH_CAPACITY, own, false));
  EXPECT_EQ(std::wstring(script), L"C:\\Program Files\\Ylvara\\app\\workbench.py");
  ASSERT_TRUE(path_value(path, PATH_CAPACITY, L"C:\\Windows\\system32"));
  EXPECT_EQ(std::wstring(path), L"C:\\Windows\\system32;C:\\Windows\\system32\\WindowsPowerShell\\v1.0");

  // An array rather than a pointer to a literal, since cut_to_folder takes a writable path.
  wchar_t bare[] = L"launcher.exe";
  EXPECT_FALSE(cut_to_folder(bare));
}

TEST(Launcher, PathsNearTheCapacityAreRefusedNotCut) {
  // A folder whose runtime folder just fits: the library path below it no longer does.
  const std::wstring folder = L"C:\\" + std::wstring(PATH_CAPACITY - 1 - 3 - std::wstring(L"\\runtime").size(), L'y');
  // The folder has 32759 characters, and "\runtime" brings it to 32767, the most that fits beside
  // the zero. The library name adds 14 more and must fail. The z fill shows that the refused
  // buffer was emptied.
  std::vector<wchar_t> runtime(PATH_CAPACITY), library(PATH_CAPACITY, L'z');
  ASSERT_TRUE(runtime_folder(runtime.data(), PATH_CAPACITY, folder));
  EXPECT_EQ(std::wstring(runtime.data()).size(), PATH_CAPACITY - 1);
  EXPECT_FALSE(library_path(library.data(), PATH_CAPACITY, runtime.data()));
  EXPECT_EQ(library[0], L'\0');
  // The script's 18 characters below the same folder make 32777, also too long.
  EXPECT_FALSE(script_path(library.data(), PATH_CAPACITY, folder, true));
}

TEST(Launcher, RuntimeArguments) {
  const wchar_t* script = L"C:\\Ylvara\\app\\workbench.pyc";
  struct Case {
    std::vector<const wchar_t*> argv;
    std::vector<std::wstring> handed;
  };
  const std::vector<Case> cases = {
      {command({L"launcher"}), {L"launcher", L"-E", L"-s", L"-B", L"-X", L"utf8", script}},
      {command({L"launcher", L"a", L"b"}), {L"launcher", L"-E", L"-s", L"-B", L"-X", L"utf8", L"a", L"b"}},
      {command({L"Y.exe", L"--tesvapp"}), {L"Y.exe", L"-E", L"-s", L"-B", L"-X", L"utf8", L"--tesvapp"}},
      {command({}), {L"", L"-E", L"-s", L"-B", L"-X", L"utf8", script}},
  };
  for (const Case& c : cases) {
    const int argc = static_cast<int>(c.argv.size()) - 1;
    // The slots start as null because the fill writes only the entries it counts.
    std::vector<const wchar_t*> slots(runtime_slots(argc), nullptr);
    const int count = fill_runtime_arguments(slots.data(), argc, c.argv.data(), script);
    // A wrong count stops the test here, before the loops index slots and handed by it.
    ASSERT_EQ(count, static_cast<int>(c.handed.size()));
    ASSERT_LT(count, static_cast<int>(slots.size()));  // a null entry ends the vector
    // The expected entries are wide strings, so this compares text.
    for (int i = 0; i < count; ++i) EXPECT_EQ(slots[i], c.handed[i]) << "entry " << i;
    // Here both sides are pointers, so the addresses must match. The name takes slot 0 and the
    // options slots 1 to 5, which puts argument 1 in slot 6.
    for (int i = 1; i < argc; ++i) EXPECT_EQ(slots[5 + i], c.argv[i]) << "arguments are not copied";
  }
}

}  // namespace
