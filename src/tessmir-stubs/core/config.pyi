import os
from dataclasses import dataclass
from typing import Any, Self, TypeAlias

# A configuration file's path, as text or as any path object (empty text
# names no file, as None does where it is accepted).
_ConfigFile: TypeAlias = str | os.PathLike[str] | os.PathLike[bytes]

@dataclass
class ZenohConfig:
    config_file: _ConfigFile | None = None
    extra_config: dict[str, Any] = ...
    def to_zenoh_config(self) -> dict[str, Any]: ...
    @classmethod
    def from_file(cls, config_file: _ConfigFile, **kwargs: Any) -> Self: ...
    @classmethod
    def default_peer(cls) -> Self: ...
    @classmethod
    def default_client(cls, router_endpoint: str = "tcp/localhost:7447") -> Self: ...

# The `config` argument of everything that may open the shared session.
_ConfigArg: TypeAlias = ZenohConfig | str | os.PathLike[str] | None
