from tessmir.utils import rate_limiter as rate_limiter
from tessmir.utils.rate_limiter import AdaptiveRateLimiter, PeriodicExecutor, RateLimiter

__all__ = ["RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"]
