"""Usages the stubs must accept: mypy --strict and pyright check this file with
no error allowed, and test_stubs.py runs it, so that a stub narrower than
the code (or code narrower than its stub) fails."""

import os
from pathlib import Path

from tessmir import ZenohConfig


class TextPath:
    """A path object of the user's own, as os.PathLike describes it."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return str(self.path)


class BytesPath:
    def __init__(self, path: Path) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return os.fsencode(self.path)


def configurations(config_file: Path) -> dict[str, ZenohConfig]:
    """One configuration per accepted way of naming `config_file`."""
    text_path: os.PathLike[str] = TextPath(config_file)
    return {
        "text": ZenohConfig(config_file=str(config_file)),
        "path": ZenohConfig(config_file=config_file),
        "text path object": ZenohConfig(text_path),
        "bytes path object": ZenohConfig(config_file=BytesPath(config_file)),
        "from_file text": ZenohConfig.from_file(str(config_file), mode="peer"),
        "from_file path": ZenohConfig.from_file(config_file),
        "from_file path object": ZenohConfig.from_file(TextPath(config_file)),
    }


def without_file() -> list[ZenohConfig]:
    return [ZenohConfig(), ZenohConfig(config_file=None), ZenohConfig(config_file="")]
