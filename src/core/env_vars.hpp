#pragma once

#include "runtime/nb.hpp"

namespace tessmir::core {

inline constexpr const char *kTessmirZenohConfig = "TESSMIR_ZENOH_CONFIG";
inline constexpr const char *kZenohConfig = "ZENOH_CONFIG";
inline constexpr const char *kZenohMode = "ZENOH_MODE";
inline constexpr const char *kZenohRouter = "ZENOH_ROUTER";
inline constexpr const char *kLoguruLevel = "LOGURU_LEVEL";

// The TCP locator of the local host at Zenoh's default router port; the
// default of ZENOH_ROUTER and of ZenohConfig.default_client.
inline constexpr const char *kDefaultRouterEndpoint = "tcp/localhost:7447";

}  // namespace tessmir::core
