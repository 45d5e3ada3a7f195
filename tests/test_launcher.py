"""The Windows start-up program, run under wine with a stand-in runtime library that reports what it was handed.

Wine's relay trace, limited to the calls listed in TRACED, shows the library-search calls and the message box
with their arguments; without a display the message box returns at once.
"""

import json
import os
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "launcher-win"
PROGRAM = BUILD / "launcher.exe"
RUNTIMES = {"standin": BUILD / "runtime_standin" / "python313.dll",
            "without entry": BUILD / "runtime_without_entry" / "python313.dll"}

OPTIONS = ["-E", "-s", "-B", "-X", "utf8"]
ISOLATED = ["CUDA_PATH", "CUDA_ROOT", "CUDA_HOME", "CUDNN_PATH", "CUDNN_HOME", "XLA_FLAGS"]
SYSTEM = r"C:\windows\system32"
NEW_PATH = SYSTEM + ";" + SYSTEM + r"\WindowsPowerShell\v1.0"
MISSING = ["00000000", "Some files of Ylvara are missing. Install it again.", "Ylvara", "00000010"]
TRACED = ["user32.MessageBoxW", "kernel32.SetDefaultDllDirectories", "kernel32.AddDllDirectory",
          "kernel32.LoadLibraryExW"]
CALL = re.compile(r"^[0-9a-f]+:Call (?i:kernel32|user32)\.(\w+)\((.*)\) ret=[0-9a-f]+$", re.MULTILINE)
# One traced argument: a number, or a string as its address and its text in C escapes.
ARGUMENT = re.compile(r'(?:[0-9a-f]+ )?L"((?:[^"\\]|\\.)*)"|([0-9a-f]+)')


def windows_path(path):
    """The path under which wine's programs see a file of this machine."""
    return "Z:" + str(path).replace("/", "\\")


def found(*names):
    """The first of these programs that exists; the test fails when none does."""
    for name in names:
        if shutil.which(name) or os.path.exists(name):
            return shutil.which(name) or name
    pytest.fail(f"wine is needed to test the start-up program: none of {', '.join(names)} exists; "
                "install Debian's wine64 (bash scripts/setup.sh does).")


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    """Environment and loader for one private wine prefix, shared by every test of this file."""
    for path in (PROGRAM, *RUNTIMES.values()):
        if not path.exists():
            pytest.fail(f"{path.relative_to(ROOT)} is missing: build it with bash scripts/setup.sh "
                        "(needs g++-mingw-w64-x86-64-posix).")
    loader = found("wine64", "wine", "/usr/lib/wine/wine64")
    server = found("wineserver", "/usr/lib/wine/wineserver64")
    prefix = tmp_path_factory.mktemp("wine-prefix")
    env = {**os.environ, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    # A persistent server keeps later starts to a fraction of a second; the first start creates the prefix.
    subprocess.run([server, "-p"], env=env, check=True, timeout=60)
    try:
        run([loader, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
             "/d", ";".join(TRACED), "/f"], env, tmp_path_factory.mktemp("wine-setup"), timeout=240).check_returncode()
        yield loader, env
    finally:
        subprocess.run([server, "-k"], env=env, timeout=60)
        subprocess.run([server, "-w"], env=env, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)  # several hundred megabytes


def run(command, env, cwd, timeout=60):
    """Runs a wine command, its output into files: wine's background services inherit them and outlive it."""
    with open(cwd / "stdout", "wb+") as out, open(cwd / "stderr", "wb+") as err:
        done = subprocess.run(command, env=env, cwd=cwd, stdout=out, stderr=err, timeout=timeout)
        err.seek(0)
        return subprocess.CompletedProcess(command, done.returncode, None, err.read().decode("utf-8", "replace"))


def install(folder, runtime, scripts):
    """An installation folder with the program, the named runtime stand-in (or none) and the given scripts."""
    (folder / "app").mkdir(parents=True)
    shutil.copy(PROGRAM, folder / "launcher.exe")
    if runtime:
        (folder / "runtime").mkdir()
        shutil.copy(RUNTIMES[runtime], folder / "runtime" / "python313.dll")
    for name in scripts:
        if name.endswith("/"):
            (folder / "app" / name.rstrip("/")).mkdir()
        else:
            (folder / "app" / name).write_text("print('workbench')\n")
    return folder


def launch(wine, folder, args, status, through_cmd=False):
    """Runs the installed program with a caller's environment that names outside GPU toolkits and tools.

    Returns its exit code, what the stand-in's Py_Main reported (None when it was not called) and the traced
    calls as (name, arguments) pairs.
    """
    loader, env = wine
    report = folder.parent / "report.json"
    outside = {name: rf"C:\outside\{name.lower()}" for name in ISOLATED}
    env = {**env, **outside, "WINEPATH": r"C:\outside\bin", "YLVARA_PROBE": "kept", "WINEDEBUG": "-all,+relay",
           "YLVARA_STANDIN_REPORT": windows_path(report), "YLVARA_STANDIN_STATUS": str(status)}
    command = [loader, "cmd", "/c", " ".join(["launcher.exe", *args])] if through_cmd else \
        [loader, str(folder / "launcher.exe"), *args]
    done = run(command, env, folder)
    handed = json.loads(report.read_text(encoding="utf-8")) if report.exists() else None
    calls = [(name, traced_arguments(arguments))
             for name, arguments in CALL.findall(done.stderr)]
    return done.returncode, handed, calls


def traced_arguments(text):
    """A traced call's arguments: numbers as their hexadecimal digits, strings as their text."""
    return [json.loads(f'"{m.group(1)}"') if m.group(1) is not None else m.group(2) for m in ARGUMENT.finditer(text)]


HANDED, EARLY, MISSING_FILES = "handed", "early", "missing"
SCRIPT = "<script>"
CASES = [
    # id, arguments, runtime, scripts in app, how it ends, the arguments after the options, status
    ("early exit on exactly the prefix, no runtime", ["--tesvapp-"], None, [], EARLY, None, 0),
    ("early exit on the prefix and more", ["--tesvapp-x", "b"], "standin", ["workbench.py"], EARLY, None, 0),
    ("no hyphen after the prefix", ["--tesvapp"], "standin", [], HANDED, ["--tesvapp"], 3),
    ("prefix in another case", ["--TESVAPP-"], "standin", [], HANDED, ["--TESVAPP-"], 0),
    ("prefix in a later argument", ["a", "--tesvapp-"], "standin", [], HANDED, ["a", "--tesvapp-"], 3),
    ("arguments a b", ["a", "b"], "standin", ["workbench.pyc"], HANDED, ["a", "b"], 42),
    ("no arguments, compiled script wins", [], "standin", ["workbench.pyc", "workbench.py"], HANDED,
     [SCRIPT + "workbench.pyc"], 7),
    ("no arguments, a folder of the compiled name wins", [], "standin", ["workbench.pyc/", "workbench.py"],
     HANDED, [SCRIPT + "workbench.pyc"], 0),
    ("no arguments, no script", [], "standin", [], HANDED, [SCRIPT + "workbench.py"], 5),
    ("no runtime library", [], None, ["workbench.pyc"], MISSING_FILES, None, 1),
    ("runtime library without Py_Main", ["a"], "without entry", [], MISSING_FILES, None, 1),
]


@pytest.mark.parametrize("args, runtime, scripts, ends, after_options, status",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_start_up(wine, tmp_path, args, runtime, scripts, ends, after_options, status):
    folder = install(tmp_path / "Ylvara", runtime, scripts)
    code, handed, calls = launch(wine, folder, args, status)
    assert code == status

    if ends == EARLY:
        assert handed is None and calls == []
        return
    if ends == MISSING_FILES:
        assert handed is None
        assert [call for call in calls if call[0] == "MessageBoxW"] == [("MessageBoxW", MISSING)]
        return

    expected = [s.replace(SCRIPT, windows_path(folder / "app") + "\\") for s in after_options]
    assert handed["argv"] == [windows_path(folder / "launcher.exe"), *OPTIONS, *expected]
    assert handed["argc"] == len(handed["argv"]) and handed["terminated"]
    environment = handed["environment"]
    assert [name for name in ISOLATED if name in environment] == []
    assert environment["PATH"] == NEW_PATH
    assert environment["YLVARA_PROBE"] == "kept"

    runtime_folder = windows_path(folder / "runtime")
    assert calls == [
        ("SetDefaultDllDirectories", ["00001000"]),
        ("AddDllDirectory", [runtime_folder]),
        ("LoadLibraryExW", [runtime_folder + "\\python313.dll", "00000000", "00001100"]),
    ]


def test_program_name_is_handed_on_as_the_command_line_gave_it(wine, tmp_path):
    folder = install(tmp_path / "Ylvara", "standin", [])
    code, handed, _ = launch(wine, folder, ["a"], 9, through_cmd=True)
    assert code == 9
    assert handed["argv"] == ["launcher.exe", *OPTIONS, "a"]


def resources(image):
    """The resources of a PE image as {(type, id): bytes}, the image's subsystem, for numbered entries only."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    count, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    assert struct.unpack_from("<H", image, optional)[0] == 0x20B  # 64-bit image
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    table_rva = struct.unpack_from("<I", image, optional + 112 + 2 * 8)[0]
    for s in range(count):
        _, virtual, raw_size, raw = struct.unpack_from("<IIII", image, optional + optional_size + 40 * s + 8)
        if virtual <= table_rva < virtual + raw_size:
            base, shift = raw + table_rva - virtual, raw - virtual
    table = {}

    def entries(offset):
        named, numbered = struct.unpack_from("<HH", image, base + offset + 12)
        for i in range(named + numbered):
            yield struct.unpack_from("<II", image, base + offset + 16 + 8 * i)

    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", image, base + leaf)
                table[(kind, name)] = image[rva + shift:rva + shift + size]
    return table, subsystem


def test_program_is_a_gui_program_with_one_icon_group_of_seven_png_images():
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM.relative_to(ROOT)} is missing: build it with bash scripts/setup.sh.")
    table, subsystem = resources(PROGRAM.read_bytes())
    assert subsystem == 2  # Windows GUI: no console window
    icon, group = 3, 14
    assert {kind for kind, _ in table} == {icon, group}  # no version block, no manifest
    directory = table[(group, 1)]
    assert struct.unpack_from("<HHH", directory) == (0, 1, 7)
    sizes = []
    for i in range(7):
        width, height, _, _, planes, bits, size, number = struct.unpack_from("<BBBBHHIH", directory, 6 + 14 * i)
        png = table[(icon, number)]
        assert (planes, bits, size) == (1, 32, len(png))
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
        png_width, png_height, depth, colour = struct.unpack_from(">IIBB", png, 16)
        assert (png_width, png_height, depth, colour) == (width or 256, height or 256, 8, 6)  # 8-bit RGBA
        sizes.append(png_width)
    assert sizes == [16, 24, 32, 48, 64, 128, 256]
