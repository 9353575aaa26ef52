// The plumbing shared by every module of the extension.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/lock.hpp"
#include "runtime/log.hpp"
#include "runtime/module_globals.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/refs.hpp"
#include "runtime/registry.hpp"
#include "runtime/threads.hpp"
#include "runtime/zenoh_gate.hpp"
