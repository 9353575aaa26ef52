from tessmir.core import config as config
from tessmir.core import constants as constants
from tessmir.core import env_vars as env_vars
from tessmir.core import session as session
from tessmir.core.config import ZenohConfig
from tessmir.core.session import (
    SessionManager,
    cleanup_session,
    get_active_services,
    get_active_topics,
    get_session,
    get_session_manager,
)

__all__ = [
    "ZenohConfig",
    "SessionManager",
    "get_session",
    "get_session_manager",
    "cleanup_session",
    "get_active_topics",
    "get_active_services",
]
