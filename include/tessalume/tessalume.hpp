// Everything a plugin needs from the framework.
#pragma once

#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/log.hpp"
#include "tessalume/plugin.hpp"
#include "tessalume/progress.hpp"
