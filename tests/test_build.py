"""The build's configure with a piece of the distribution hidden from CMake:
a missing one stops it with a message that names the Debian package and the
command that installs it; TurboJPEG's header is optional.

A piece is hidden by leaving it out of a copy of its folder: CMake ignores
the folder, under every name its search reaches it by, and searches the copy
(symbolic links to everything else in it) instead. Only the configure runs,
in one build folder for the whole table, which forgets what it found before
each case."""

import os
import shutil
import subprocess
import sys
from fnmatch import fnmatch
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent
CONFIGURE_TIMEOUT = 120  # seconds for one configure, the compiler's checks included
FOUND = ["ZLIB_*", "OPENCV_*", "PROTOC_EXECUTABLE", "TURBOJPEG_INCLUDE_DIR"]
OPENCV_MODULES = ["core", "imgproc", "imgcodecs"]


def cmake_command():
    beside_python = Path(sys.executable).with_name("cmake")
    return str(beside_python) if beside_python.exists() else shutil.which("cmake")


def configure(build_dir, *options):
    return subprocess.run(
        [cmake_command(), "-S", str(CHECKOUT), "-B", str(build_dir), *options],
        capture_output=True,
        text=True,
        timeout=CONFIGURE_TIMEOUT,
    )


def read_cache(build_dir):
    entries = {}
    for line in (Path(build_dir) / "CMakeCache.txt").read_text().splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith(("//", "#")):
            entries[name.partition(":")[0]] = value
    return entries


@pytest.fixture(scope="module")
def configured(tmp_path_factory):
    """A build folder configured as usual, and where it found each piece."""
    try:
        subprocess.run([cmake_command(), "--version"], capture_output=True, check=True, timeout=30)
    except (TypeError, OSError, subprocess.SubprocessError) as error:
        pytest.skip(f"cmake does not run: {error!r}")
    build_dir = tmp_path_factory.mktemp("configure")
    done = configure(build_dir, f"-DPython_EXECUTABLE={sys.executable}")
    assert done.returncode == 0, done.stdout + done.stderr
    return build_dir, read_cache(build_dir)


def names_of(directory):
    """The folder under each name CMake's search may reach it by: on a merged
    /usr, /lib and /bin are /usr/lib and /usr/bin."""
    real = os.path.realpath(directory)
    names = {directory, real, real.removeprefix("/usr")}
    return sorted(n for n in names if os.path.realpath(n) == real)


def hiding_options(hidden, found, mirrors_dir):
    """The configure's options that hide the entries matching each (cache
    variable, pattern) of `hidden` in the folder where the variable's piece
    was found."""
    patterns = {}
    for variable, pattern in hidden:
        path = found[variable]
        folder = path if os.path.isdir(path) else os.path.dirname(path)
        patterns.setdefault(folder, []).append(pattern)
    ignored, mirrors = [], []
    for n, (folder, globs) in enumerate(sorted(patterns.items())):
        mirror = mirrors_dir / str(n)
        mirror.mkdir()
        for entry in os.listdir(folder):
            if not any(fnmatch(entry, g) for g in globs):
                (mirror / entry).symlink_to(os.path.join(folder, entry))
        ignored += names_of(folder)
        mirrors.append(str(mirror))
    search = ";".join(mirrors)
    return [
        f"-DCMAKE_IGNORE_PATH={';'.join(ignored)}",
        f"-DCMAKE_INCLUDE_PATH={search}",
        f"-DCMAKE_LIBRARY_PATH={search}",
        f"-DCMAKE_PROGRAM_PATH={search}",
    ]


ZLIB = [("ZLIB_INCLUDE_DIR", "zlib.h"), ("ZLIB_LIBRARY_RELEASE", "libz.*")]
OPENCV_HEADERS = [("OPENCV_INCLUDE_DIR", "opencv2")]
OPENCV_LIBRARIES = [(f"OPENCV_{m}_LIBRARY", f"libopencv_{m}.*") for m in OPENCV_MODULES]
PROTOC = [("PROTOC_EXECUTABLE", "protoc")]
OPENCV_PACKAGES = [f"libopencv-{m}-dev" for m in OPENCV_MODULES]

MISSING = [
    pytest.param(ZLIB[:1], ["zlib1g-dev"], id="zlib header"),
    pytest.param(ZLIB[1:], ["zlib1g-dev"], id="zlib library"),
    pytest.param(OPENCV_HEADERS, ["libopencv-core-dev"], id="OpenCV headers"),
    *[
        pytest.param([library], [package], id=f"OpenCV {module} library")
        for module, library, package in zip(OPENCV_MODULES, OPENCV_LIBRARIES, OPENCV_PACKAGES)
    ],
    pytest.param(PROTOC, ["protobuf-compiler"], id="protoc"),
    pytest.param(
        ZLIB + OPENCV_HEADERS + OPENCV_LIBRARIES + PROTOC,
        ["zlib1g-dev", *OPENCV_PACKAGES, "protobuf-compiler"],
        id="all at once",
    ),
]


@pytest.mark.parametrize("hidden, packages", MISSING)
def test_a_missing_piece_names_its_debian_package_and_the_command(
    configured, tmp_path, hidden, packages
):
    build_dir, found = configured
    forget = [option for pattern in FOUND for option in ("-U", pattern)]
    done = configure(build_dir, *forget, *hiding_options(hidden, found, tmp_path))
    said = " ".join((done.stdout + done.stderr).split())  # CMake wraps its messages
    assert done.returncode != 0, said
    listed = " ".join(packages)
    assert f"Debian packages that the build needs are not installed: {listed}." in said
    assert "`make system-packages` in the tessmir checkout" in said
    assert f"sudo apt-get install {listed} then build again." in said


def test_the_build_goes_on_without_turbojpeg_header(configured, tmp_path):
    build_dir, found = configured
    hidden = [("TURBOJPEG_INCLUDE_DIR", "turbojpeg.h")]
    hiding = hiding_options(hidden, found, tmp_path)
    done = configure(build_dir, "-U", "TURBOJPEG_INCLUDE_DIR", *hiding)
    assert done.returncode == 0, done.stdout + done.stderr
    assert read_cache(build_dir)["TURBOJPEG_INCLUDE_DIR"].endswith("-NOTFOUND")
