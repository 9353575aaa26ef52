import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Self, TypeAlias

@dataclass
class ZenohConfig:
    config_file: Path | None = None
    extra_config: dict[str, Any] = ...
    def to_zenoh_config(self) -> dict[str, Any]: ...
    @classmethod
    def from_file(cls, config_file: Path, **kwargs: Any) -> Self: ...
    @classmethod
    def default_peer(cls) -> Self: ...
    @classmethod
    def default_client(cls, router_endpoint: str = "tcp/localhost:7447") -> Self: ...

# The `config` argument of everything that may open the shared session.
_ConfigArg: TypeAlias = ZenohConfig | str | os.PathLike[str] | None
